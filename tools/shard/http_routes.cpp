/*
 * Keeps routes in the order Get and Post add them, each with its pattern compiled once. findRoute
 * and installRoutes both walk that one list, so the first route added wins in either server.
 */
#include "http_routes.h"

HttpRoutes& HttpRoutes::Get(const std::string& pattern, httplib::Server::Handler handler) {
  // An invalid pattern throws std::regex_error here, at registration, not when a request arrives.
  routes.push_back(HttpRoute{"GET", pattern, std::regex(pattern), std::move(handler)});
  return *this;
}

HttpRoutes& HttpRoutes::Post(const std::string& pattern, httplib::Server::Handler handler) {
  routes.push_back(HttpRoute{"POST", pattern, std::regex(pattern), std::move(handler)});
  return *this;
}

const HttpRoute* findRoute(const HttpRoutes& routes, const std::string& method,
                           const std::string& path, std::smatch& matches) {
  const std::string wanted = method == "HEAD" ? "GET" : method;
  for (const HttpRoute& route : routes.routes) {
    if (route.method == wanted && std::regex_match(path, matches, route.pattern)) return &route;
  }
  return nullptr;
}

void installRoutes(const HttpRoutes& routes, httplib::Server& server) {
  for (const HttpRoute& route : routes.routes) {
    if (route.method == "GET") {
      server.Get(route.patternText, route.handler);
    } else {
      server.Post(route.patternText, route.handler);
    }
  }
}
