#pragma once
// The JSON interfaces' answers (the history's and the payout page's): the
// body as given, never cached, and an error as {"error": why}.
#include <string>

#include "web/response_writer.h"

namespace gomod {

void AnswerJson(web::ResponseWriter& w, int status, const std::string& body);
void AnswerJsonError(web::ResponseWriter& w, int status, const std::string& why);

}  // namespace gomod
