// The address of the shard's HTTP service, as the patcher and the registration reach it.
#pragma once

#include <string>
#include <string_view>

// "http://" (or "https://" in a launcher built with EMBERHOLT_SERVICE_HTTPS) host ":" port and the
// path (which begins with "/"), from cfg's Server and APIPort.
std::string serviceURL(std::string_view path);
