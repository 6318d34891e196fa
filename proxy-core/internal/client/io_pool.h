#pragma once
// Where SOCKS5 connections run: a process-wide set of io_contexts, each run by one thread of its
// own. A connection stays on one context for its whole life, so its reads, writes and timers
// complete on the thread that started them instead of waking another thread for every buffer
// (which costs a relay most of its throughput on a shared multi-threaded context).
#include <vector>

#include <boost/asio/io_context.hpp>

namespace client {

// Makes the contexts if they are not there yet (they need descriptors, which may be short
// later); throws the system error when they cannot be made. Never destroyed once made.
void MakeConnectionContexts();
// The context for the next connection (round robin); MakeConnectionContexts must have run.
boost::asio::io_context& NextConnectionContext();
// Every context, in a fixed order; MakeConnectionContexts must have run.
std::vector<boost::asio::io_context*> ConnectionContexts();

}  // namespace client
