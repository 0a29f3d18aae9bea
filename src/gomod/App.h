#pragma once
// The page handlers behind the routes: each shows its page from "view", and
// the three operation handlers run their gateway operation for any method
// other than "GET".
#include "gomod/Settings.h"
#include "web/request.h"
#include "web/response_writer.h"
#include "web/router.h"

namespace gomod {

struct App {
    Settings settings;

    void Index(web::ResponseWriter& w, web::Request& r) const;
    void Order(web::ResponseWriter& w, web::Request& r) const;
    void Query(web::ResponseWriter& w, web::Request& r) const;
    void GenerateTransferVoucher(web::ResponseWriter& w, web::Request& r) const;
};

// Writes the page file (read and rendered anew at every request), or
// "parse template error: ..." when it cannot be read or compiled.
void ShowPage(web::ResponseWriter& w, const char* page_file);

// The five routes of the program, with the script files under "/js/".
web::Router MakeRoutes(const App& app);

}  // namespace gomod
