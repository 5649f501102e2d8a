// What the reply decision needs of an HTTP/1.1 request head as Beast parsed it.
#pragma once

#include <boost/beast/http/message.hpp>

#include "local_share/live_reply.h"

namespace local_share {

/// Views into `request`, which must outlive the result.
LiveRequest live_request_of(const boost::beast::http::request_header<>& request);

}  // namespace local_share
