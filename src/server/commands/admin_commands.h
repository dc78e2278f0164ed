#pragma once

#include "server/request.h"

namespace quorvel::server {

void handleInfo(Request& req, const Server& server);
void handleConfig(Request& req, const Server& server);
void handleSave(Request& req, const Server& server);
void handleBGSave(Request& req, const Server& server);

}  // namespace quorvel::server
