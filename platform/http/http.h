#pragma once

// The HTTP/1.1 layer of the device: server, client and the parser they share.
#include "http_client.h"
#include "http_headers.h"
#include "http_parser.h"
#include "http_server.h"
