// A small HTTP server on a loopback port for the tests that fetch URLs
// through the real URL plugin: GET (and HEAD) of one path, 404 for any
// other, each answered by the plugin tests' scripted server.
#ifndef TESTS_VARKEL_UTILS_TRANSFER_LOOPBACK_HTTP_SERVER_H
#define TESTS_VARKEL_UTILS_TRANSFER_LOOPBACK_HTTP_SERVER_H

#include <string>
#include <utility>

#include "varkel_filetransfer_plugins/scripted_http_server.h"

namespace transfer_test {

class LoopbackHttpServer {
public:
    LoopbackHttpServer(std::string path, std::string body)
        : server_([path = std::move(path), body = std::move(body)](const ScriptedRequest& request) {
              const bool found = request.target == path;
              const std::string& served = found ? body : std::string();
              std::string answer = ScriptedHttpServer::Answer(found ? "200 OK" : "404 Not Found", "", served);
              if (request.method == "HEAD") answer.resize(answer.size() - served.size());
              return ScriptedAnswer{answer, false};
          }) {}
    int port() const { return server_.port(); }
    int requests() const { return static_cast<int>(server_.requests().size()); }

private:
    ScriptedHttpServer server_;
};

}  // namespace transfer_test

#endif
