#pragma once

// Replies too large to hold whole in memory: a file read a block at a time, or a text made a
// piece at a time, each sent as the client takes it. The memory a reply needs is then one
// block or piece, whatever its size, and a client that reads slowly holds back the making
// instead of letting it pile up. Once a large reply has been sent, the free memory the worker's
// allocator keeps goes back to the system: left there, each of the 8 workers' arenas would
// keep the high-water mark of the largest reply it ever made.
//
// Thread contract: these set up a reply on the worker handling the request; the library then
// calls the reading or making on that same worker, one call at a time, while it sends, and
// drops it once the reply is done or the client has gone.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace httplib {
struct Response;
}

namespace tolvane::api {

// A reply of at least this many bytes gives the allocator's free memory back once sent.
inline constexpr std::size_t LARGE_REPLY_BYTES = 1024 * 1024;
// The block a file is read and sent in.
inline constexpr std::size_t FILE_BLOCK_BYTES = 64 * 1024;

// Makes the next piece of a reply; an empty piece ends it. May throw: the reply is then cut
// short and the connection closed, so that the client sees it incomplete.
using NextPiece = std::function<std::string()>;

// Status 200 and a reply sent in HTTP chunks as `next` makes them, for an answer whose length
// is known only once made. A Range header is not applied: the whole answer comes.
void send_in_pieces(httplib::Response& response, const std::string& content_type, NextPiece next);

// Status 200 and the regular file `file` with its length announced, read a block at a time.
// False, with `response` untouched, when it cannot be opened or is not a regular file. A file
// cut shorter while it is sent cuts the reply short. Requests come without ranges (every
// head loses its Range fields), which the library would take unchecked against the length.
bool send_file(httplib::Response& response, const std::filesystem::path& file, const std::string& content_type);

// Returns the free memory of every allocator arena to the system. Takes each arena's lock in
// turn while it works on it, and takes some 20 to 35 ms over 100 MB of heap whose free space is
// scattered in small pieces: for after large replies, not every request.
void give_memory_back();

}  // namespace tolvane::api
