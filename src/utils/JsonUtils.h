#pragma once
// The sign string both sides of the gateway exchange sign, the form-value
// rule and the session-key generator.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "utils/json/json_tree.h"

namespace utils {

// The top-level object of the text; an empty object when the text is not one
// valid JSON value or its value is not an object. Never fails.
JsonObject getMapFromJson(std::string_view json);

// The sign string of the object the text holds: values in byte order of
// their names, each followed by "#"; a null member is left out and named on
// `lines` ("NAME is nil null"). Abandons the request on an array element
// that is neither a string nor an object.
std::string GetMapSortJson(std::string_view json, const base::LineSink& lines = base::console_sink());

// The sign string of the object without its top-level member `name`.
std::string GetDelJson(std::string_view json, std::string_view name,
                       const base::LineSink& lines = base::console_sink());

// The first value recorded under a name, or "error" when there is none.
std::string IsNull(const std::vector<std::string>* values);
// The same rule given only the first value, when there is one.
std::string IsNull(const std::optional<std::string_view>& first);

// n characters drawn uniformly from [0-9a-zA-Z] by the system's CSPRNG.
// Abandons the request when the generator fails.
std::string GetRandomString(std::size_t n);

}  // namespace utils
