#pragma once

#include "server/request.h"

namespace quorvel::server {

void handlePing(Request& req);
void handleEcho(Request& req);
void handleQuit(Request& req);

}  // namespace quorvel::server
