/*
 * Administration command handlers: each receives the request and the session host rather than the
 * cache.
 */
#pragma once

#include "server/request.h"

namespace quorvel::server {

void handleInfo(Request& req, const SessionHost& host);
void handleConfig(Request& req, const SessionHost& host);
void handleSave(Request& req, const SessionHost& host);
void handleBGSave(Request& req, const SessionHost& host);

}  // namespace quorvel::server
