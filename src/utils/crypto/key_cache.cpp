#include "utils/crypto/key_cache.h"

#include <cstdint>

#include "base/abandon.h"

namespace utils {

namespace {

void hashPart(EVP_MD_CTX* ctx, std::string_view part) {
    unsigned char len[8];
    std::uint64_t n = part.size();
    for (int i = 7; i >= 0; --i, n >>= 8) len[i] = static_cast<unsigned char>(n & 0xFF);
    if (EVP_DigestUpdate(ctx, len, sizeof len) != 1 || EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) {
        ossl::clear_errors();
        base::abandon("SHA-256 digest failed");
    }
}

}  // namespace

ContentId contentId(std::string_view first, std::string_view second) {
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    ContentId id{};
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ossl::clear_errors();
        base::abandon("SHA-256 digest failed");
    }
    hashPart(ctx.get(), first);
    hashPart(ctx.get(), second);
    if (EVP_DigestFinal_ex(ctx.get(), id.data(), &len) != 1 || len != id.size()) {
        ossl::clear_errors();
        base::abandon("SHA-256 digest failed");
    }
    return id;
}

KeyCache::KeyCache(std::size_t capacity) : capacity_(capacity) {
    // OpenSSL registers its exit handler at its first initialisation; doing
    // that before this cache exists makes the cache release its keys first.
    OPENSSL_init_crypto(0, nullptr);
}

ossl::PKey KeyCache::find(const ContentId& id) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->id != id) continue;
        entries_.splice(entries_.begin(), entries_, it);
        EVP_PKEY* key = entries_.front().key.get();
        if (EVP_PKEY_up_ref(key) != 1) break;
        ++counts_.hits;
        return ossl::PKey(key);
    }
    ++counts_.misses;
    return nullptr;
}

KeyCacheCounts KeyCache::counts() {
    std::lock_guard<std::mutex> hold(lock_);
    return counts_;
}

void KeyCache::remember(const ContentId& id, EVP_PKEY* key) {
    if (key == nullptr || capacity_ == 0 || EVP_PKEY_up_ref(key) != 1) return;
    ossl::PKey held(key);
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->id == id) {  // two requests decoded the same file at once
            entries_.splice(entries_.begin(), entries_, it);
            return;
        }
    }
    entries_.push_front(Entry{id, std::move(held)});
    if (entries_.size() > capacity_) entries_.pop_back();
}

}  // namespace utils
