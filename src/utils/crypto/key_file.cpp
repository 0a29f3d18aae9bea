#include "utils/crypto/key_file.h"

namespace utils {

KeyFile ReadKeyFile(const std::string& path) {
    return KeyFile{path, platform::read_whole_file(path, platform::FileKinds::any)};
}

}  // namespace utils
