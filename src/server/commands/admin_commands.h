#pragma once

#include "server/request.h"

namespace quorvel::server {

void handleInfo(Request& req);
void handleConfig(Request& req);
void handleSave(Request& req);
void handleBGSave(Request& req);

}  // namespace quorvel::server
