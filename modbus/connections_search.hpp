#pragma once

// The connections search: how many TCP connections a Modbus TCP device (or an RTU-over-TCP
// gateway) serves at once, and what it does with the one after them. Connections are opened
// one by one, each asked for one holding register; the first that is not answered, or whose
// arrival costs an older connection its service, ends the search. Then every connection
// accepted before is asked once more.
//
// The search opens its own sockets beside the session's line; the line itself is one more
// connection the device holds, so a device that serves N at once accepts N - 1 of the search's
// while the line stays open (unless the device drops the idle line to make room).
//
// Used by one thread: the search's. Every socket it opens is closed before
// search_connections() returns or throws, whatever ends it.

#include <functional>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace tolvane {

// The bounds of a connections search's `max`.
inline constexpr int CONNECTIONS_MAX_LOW = 1;
inline constexpr int CONNECTIONS_MAX_HIGH = 1000;

struct ConnectionsTarget {
  std::string host;
  int port = 502;
  std::string framing = "tcp";  // "tcp" (MBAP header) or "rtu" (RTU frames over TCP)
  int slave = 1;                // the unit each read is addressed to
  double timeout = 1.0;         // seconds allowed for each connect and for each reply
  int max = 100;                // connections to try, CONNECTIONS_MAX_LOW ... CONNECTIONS_MAX_HIGH
};

// What ended the run of accepted connections, finer than `beyond` for the sentence.
enum class Beyond {
  unknown,          // not known yet (the search is running, or was stopped or failed)
  none,             // every connection asked for was accepted
  connect_refused,  // connect failed: ECONNREFUSED, or the network's own refusal
  connect_silent,   // connect did not complete within the time-out
  reset,            // connected, then reset before any reply
  silent,           // connected, but no reply within the time-out
  closed,           // connected, then closed by the device (end of stream) without a reply
  evicted,          // answered, but an older connection stopped working
};

struct ConnectionsFound {
  // Connections accepted and answered before the first that was not; after an eviction, those
  // of the search's connections that still answer at the end, the newest among them: how many
  // the device serves at once.
  int accepted = 0;
  Beyond beyond = Beyond::unknown;
  std::string reason;  // the system's words for a connect that failed otherwise than refused
  double timeout = 0;  // the time-out the search ran with, for the sentence
  // The connections opened before the last one, asked again at the end (0 until then), and how
  // many of them answered and were still open; none while unchecked. Without an eviction they
  // are the accepted ones.
  int checked = 0;
  std::optional<int> still_working;

  // "refused", "closed", "evicted" or "none"; null while unknown.
  Json beyond_word() const;
  // Whether every connection checked at the end still answered; null when there was nothing to
  // check (none accepted) or the search did not get that far.
  Json old_still_work() const;
  // One or two sentences: "Accepted 4 connections; the 5th was refused. The first 4 still
  // work." Empty while unknown.
  std::string summary() const;
  // {"accepted", "beyond", "oldStillWork", "summary"}
  Json as_json() const;
};

struct ConnectionsHooks {
  // Called before connection k (from 1) is opened; may throw to stop the search (the
  // exception passes through).
  std::function<void(int k)> opening;
  // Called before accepted connection k (from 1) is asked again at the end; may throw likewise.
  std::function<void(int k)> checking;
  // Called whenever what is known changes.
  std::function<void(const ConnectionsFound&)> found;
};

// Runs the search against `target`. Throws std::runtime_error with a sentence for the user
// when the host name cannot be resolved or this computer runs short of descriptors, memory or
// local ports (not the device's limit); whatever `hooks` throw passes through. Either way
// every socket has been closed first.
ConnectionsFound search_connections(const ConnectionsTarget& target, const ConnectionsHooks& hooks);

// "1st", "2nd", "3rd", "4th", "11th", "21st", "112th".
std::string ordinal(int n);

}  // namespace tolvane
