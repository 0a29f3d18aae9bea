#pragma once
// Owning pointers for every libcurl object the gateway client touches, so
// each one is released on every path out. Nothing else in the code calls a
// libcurl cleanup or free function directly.
#include <memory>

#include <curl/curl.h>

namespace utils::curl {

template <auto FreeFn>
struct Deleter {
    template <typename T>
    void operator()(T* p) const noexcept {
        (void)FreeFn(p);
    }
};

template <typename T, auto FreeFn>
using Owned = std::unique_ptr<T, Deleter<FreeFn>>;

// curl_free takes a void*.
inline void free_text(char* p) noexcept { curl_free(p); }

using Easy = Owned<CURL, curl_easy_cleanup>;
using Multi = Owned<CURLM, curl_multi_cleanup>;
using Share = Owned<CURLSH, curl_share_cleanup>;
using Slist = Owned<curl_slist, curl_slist_free_all>;
using Url = Owned<CURLU, curl_url_cleanup>;
using Text = Owned<char, free_text>;

}  // namespace utils::curl
