#pragma once
// The page handlers behind the routes: each shows its page from "view", and
// the three operation handlers run their gateway operation for any method
// other than "GET".
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "gomod/Services.h"
#include "gomod/Settings.h"
#include "gomod/status_board.h"
#include "web/request.h"
#include "web/response_writer.h"
#include "web/router.h"

namespace gomod {

class BatchRuns;
std::shared_ptr<BatchRuns> MakeBatchRuns();

struct App {
    Settings settings;
    Services services;
    std::shared_ptr<StatusBoard> status = std::make_shared<StatusBoard>();
    // The payout runs at work in this console (batch_run.h).
    std::shared_ptr<BatchRuns> runs = MakeBatchRuns();

    void Index(web::ResponseWriter& w, const web::Request& r) const;
    boost::asio::awaitable<void> Order(web::ResponseWriter& w, const web::Request& r) const;
    boost::asio::awaitable<void> Query(web::ResponseWriter& w, const web::Request& r) const;
    boost::asio::awaitable<void> GenerateTransferVoucher(web::ResponseWriter& w, const web::Request& r) const;
};

// The headers every answer of ours carries: a money-moving form must not be
// framed by another site, nor leak its address onward.
void SetSecurityHeaders(web::ResponseWriter& w);

// Writes the page file (read and rendered anew at every request), or
// "parse template error: ..." when it cannot be read or compiled.
void ShowPage(web::ResponseWriter& w, const char* page_file);

// The routes of the program (the pages, the status page and its JSON under
// "/status/"), with the script files under "/js/".
web::Router MakeRoutes(const App& app);

}  // namespace gomod
