#pragma once
// Key material for tests: the fixture's shared stores and certificates (see
// support/fixtures.h), stores of a test's own exported from the fixture's
// keys, and a suite base that hands both to its tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "support/files.h"
#include "support/fixtures.h"
#include "support/key_factory.h"

namespace support {

// A key store of its own in `dir` ("client.pfx"), exported anew from the
// fixture's keys of the set under `password`: every export draws a fresh
// salt, so its bytes are new to the key cache. The other files are the
// fixture's.
KeyMaterial makeKeyMaterial(const std::filesystem::path& dir, std::string_view password,
                            Pkcs12Flavour flavour = Pkcs12Flavour::Default, KeySet set = KeySet::Main);

// Flavours print by name in test output.
void PrintTo(Pkcs12Flavour flavour, std::ostream* os);

// A test suite whose tests share the fixture's default key material (m_,
// read-only) and a scratch directory for their own files (file()).
class KeySuite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    static std::string file(const char* name) { return scratch_->file(name); }

    static const KeyMaterial* m_;

private:
    static TempDir* scratch_;
};

}  // namespace support
