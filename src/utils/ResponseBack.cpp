#include "utils/ResponseBack.h"

#include "utils/json/json_record.h"

namespace utils {

ResponseBack ReadResponseBack(std::string_view json) {
    static const FieldTable<ResponseBack> fields = {{"data", &ResponseBack::Data}};
    ResponseBack r;
    read_record(r, fields, json);
    return r;
}

}  // namespace utils
