#include "gomod/json_answer.h"

#include "models/record_json.h"

namespace gomod {

void AnswerJson(web::ResponseWriter& w, int status, const std::string& body) {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.header().set("Cache-Control", "no-store");
    w.write_header(status);
    w.write(body);
}

void AnswerJsonError(web::ResponseWriter& w, int status, const std::string& why) {
    std::string body = "{\"error\":";
    models::append_json_string(body, why);
    AnswerJson(w, status, body + "}");
}

}  // namespace gomod
