/*
 * Runs libmodbus as a slave on a background thread that each constructor starts last, after the
 * context and the tables exist. Over TCP it listens on loopback with a backlog of 1 and polls the
 * listener in 100 ms steps so the stopping_ flag is seen. It then serves one client until that
 * client leaves, closes it, and accepts the next. Over RTU it loops on receive with a 100 ms
 * indication time-out. Each reply is built while holding mutex_, so a test that holds guard() sees
 * the tables whole. The destructor sets stopping_, wakes and joins the thread, and only then frees
 * the libmodbus objects.
 */
#include "support/libmodbus_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tolvane::testing {

LibmodbusServer::LibmodbusServer(int port) {
  context_ = modbus_new_tcp("127.0.0.1", port);
  mapping_ = modbus_mapping_new(TABLE_SIZE, TABLE_SIZE, TABLE_SIZE, TABLE_SIZE);
  listener_ = modbus_tcp_listen(context_, 1);
  if (listener_ < 0) throw std::runtime_error("libmodbus could not listen");
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // With port 0 the system picked the port, so it is read back from the socket; port() returns
  // this value.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve_tcp(); });
}

LibmodbusServer::LibmodbusServer(const std::string& path, int slave) {
  context_ = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
  mapping_ = modbus_mapping_new(TABLE_SIZE, TABLE_SIZE, TABLE_SIZE, TABLE_SIZE);
  modbus_set_slave(context_, slave);
  if (modbus_connect(context_) != 0) throw std::runtime_error("libmodbus could not open " + path);
  // Wake up now and then to notice the end of the test.
  modbus_set_indication_timeout(context_, 0, 100000);
  thread_ = std::thread([this] { serve_rtu(); });
}

LibmodbusServer::~LibmodbusServer() {
  stopping_ = true;
  // Shutting the listener down wakes a blocked poll or accept; it is closed only after the join,
  // so the thread never touches a closed descriptor.
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  thread_.join();
  if (listener_ >= 0) close(listener_);
  modbus_close(context_);
  modbus_free(context_);
  modbus_mapping_free(mapping_);
}

void LibmodbusServer::serve_tcp() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    // Fails once the listener has been shut down, which ends the thread.
    if (modbus_tcp_accept(context_, &listener_) < 0) return;
    modbus_set_indication_timeout(context_, 0, 100000);
    std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stopping_) {
      const int length = modbus_receive(context_, request);
      // The indication time-out: go round again to check stopping_.
      if (length == -1 && errno == ETIMEDOUT) continue;
      if (length < 0) break;  // the client went away: wait for the next one
      if (length == 0) continue;
      std::lock_guard lock(mutex_);
      // The unit identifier is the last byte of the MBAP header (index 6 for a 7-byte TCP header).
      const int unit = request[modbus_get_header_length(context_) - 1];
      if (const int code = exception_for_ ? exception_for_(unit) : 0; code != 0) {
        modbus_reply_exception(context_, request, static_cast<unsigned>(code));
      } else {
        modbus_reply(context_, request, length, mapping_);
      }
    }
    // Closes only this client's socket; the context is reused for the next accept.
    modbus_close(context_);
  }
}

void LibmodbusServer::serve_rtu() {
  std::uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
  while (!stopping_) {
    const int length = modbus_receive(context_, request);
    if (length <= 0) continue;  // time-out, garbage, or a request for another slave
    std::lock_guard lock(mutex_);
    modbus_reply(context_, request, length, mapping_);
  }
}

}  // namespace tolvane::testing
