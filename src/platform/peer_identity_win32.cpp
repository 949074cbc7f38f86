// Windows: the TCP table names the process that owns each socket; that process's token names
// its user. Wine lists every socket with pid 0: no owner named.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/peer_identity.h"

namespace lark::platform {
namespace {

SOCKET sock_of(const Socket& socket) { return static_cast<SOCKET>(socket.handle()); }

bool local_and_remote(const Socket& socket, sockaddr_in& local, sockaddr_in& remote) {
  int len = sizeof local;
  if (getsockname(sock_of(socket), reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  len = sizeof remote;
  if (getpeername(sock_of(socket), reinterpret_cast<sockaddr*>(&remote), &len) != 0) return false;
  return local.sin_family == AF_INET && remote.sin_family == AF_INET;
}

// The machine's IPv4 TCP sockets of one kind, with their owning pids, or nothing. Each
// check asks only for the kind it looks for: the whole table holds every connection in
// TIME_WAIT too, and wine spends a millisecond or more on each row it lists.
enum class Sockets { listening, connections };

std::optional<std::vector<MIB_TCPROW_OWNER_PID>> tcp_table(Sockets kind) {
  const TCP_TABLE_CLASS table_class =
      kind == Sockets::listening ? TCP_TABLE_OWNER_PID_LISTENER : TCP_TABLE_OWNER_PID_CONNECTIONS;
  std::vector<char> buffer(16384);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    const DWORD rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, table_class, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size + 4096);  // the table may grow between the two calls
      continue;
    }
    if (rc != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    return std::vector<MIB_TCPROW_OWNER_PID>(table->table, table->table + table->dwNumEntries);
  }
  return std::nullopt;
}

bool same_end(DWORD addr, DWORD port, const sockaddr_in& sa) {
  return addr == sa.sin_addr.s_addr && static_cast<u_short>(port) == sa.sin_port;
}

// The user SID of a process's token, as bytes.
std::optional<std::vector<char>> token_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> info(size);
  const bool ok = size > 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size);
  CloseHandle(token);
  if (!ok) return std::nullopt;
  return info;
}

const std::optional<std::vector<char>>& own_user() {
  static std::once_flag once;
  static std::optional<std::vector<char>> mine;
  std::call_once(once, [] { mine = token_user(GetCurrentProcess()); });
  return mine;
}

PeerCheck by_pid(DWORD pid) {
  const std::string detail = "pid " + std::to_string(pid);
  if (pid == 0) return {PeerOwner::Unnamed, detail};
  if (pid == GetCurrentProcessId()) return {PeerOwner::SameUser, detail};
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {PeerOwner::OtherUser, detail + " cannot be queried"};
  const std::optional<std::vector<char>> theirs = token_user(process);
  CloseHandle(process);
  const std::optional<std::vector<char>>& mine = own_user();
  if (!theirs || !mine) return {PeerOwner::OtherUser, detail + " has no readable user"};
  const auto* a = reinterpret_cast<const TOKEN_USER*>(mine->data());
  const auto* b = reinterpret_cast<const TOKEN_USER*>(theirs->data());
  if (EqualSid(a->User.Sid, b->User.Sid)) return {PeerOwner::SameUser, detail};
  return {PeerOwner::OtherUser, detail + " of another user"};
}

// Wine may list every socket with pid 0, our own ones too. Once the accepting side sees our
// own end of a connection listed that way, no later table can name an owner either, and
// fetching one (there tens of milliseconds) is skipped for the rest of the run. Windows
// itself always names the process that made a socket, so it never gets here. (A sender's
// table holds only listening sockets and so never shows its own end.)
std::atomic<bool> g_owners_unnamed{false};

void note_our_own_row(const std::vector<MIB_TCPROW_OWNER_PID>& table, const sockaddr_in& local,
                      const sockaddr_in& remote) {
  for (const MIB_TCPROW_OWNER_PID& row : table) {
    if (same_end(row.dwLocalAddr, row.dwLocalPort, local) && same_end(row.dwRemoteAddr, row.dwRemotePort, remote)) {
      if (row.dwOwningPid == 0) g_owners_unnamed.store(true);
      return;
    }
  }
}

PeerCheck unnamed_by_this_system() { return {PeerOwner::Unnamed, "pid 0 (this system names no socket owners)"}; }

}  // namespace

namespace {

// The owner of the connecting end of one accepted connection, from a table fetched after it
// was accepted. A row without an owner (pid 0) is, on Windows, what is left of a socket its
// process has closed; only where our own end is listed that way too (wine) does it mean that
// this system names nobody.
PeerCheck connecting_owner_in(const std::vector<MIB_TCPROW_OWNER_PID>& table, const Socket& accepted) {
  sockaddr_in local{}, remote{};
  if (!local_and_remote(accepted, local, remote)) return {PeerOwner::Reset, "no peer address"};
  note_our_own_row(table, local, remote);
  if (g_owners_unnamed.load()) return unnamed_by_this_system();
  for (const MIB_TCPROW_OWNER_PID& row : table) {
    if (!same_end(row.dwLocalAddr, row.dwLocalPort, remote) || !same_end(row.dwRemoteAddr, row.dwRemotePort, local)) {
      continue;
    }
    if (row.dwState == MIB_TCP_STATE_TIME_WAIT) return {PeerOwner::Gone, "closed (TIME_WAIT)"};
    if (row.dwOwningPid == 0) return {PeerOwner::Gone, "pid 0 (closed)"};
    return by_pid(row.dwOwningPid);
  }
  return {PeerOwner::Gone, "not listed"};
}

}  // namespace

std::vector<PeerCheck> connecting_peer_owners(const Socket& /*listening*/, const std::vector<const Socket*>& accepted) {
  if (g_owners_unnamed.load()) return std::vector<PeerCheck>(accepted.size(), unnamed_by_this_system());
  if (accepted.empty()) return {};
  const auto table = tcp_table(Sockets::connections);
  if (!table) return std::vector<PeerCheck>(accepted.size(), PeerCheck{PeerOwner::Gone, "no TCP table"});
  std::vector<PeerCheck> checks;
  checks.reserve(accepted.size());
  for (const Socket* socket : accepted) checks.push_back(connecting_owner_in(*table, *socket));
  return checks;
}

PeerCheck connecting_peer_owner(const Socket& accepted) {
  if (g_owners_unnamed.load()) return unnamed_by_this_system();
  const auto table = tcp_table(Sockets::connections);
  if (!table) return {PeerOwner::Gone, "no TCP table"};
  return connecting_owner_in(*table, accepted);
}

PeerCheck listening_peer_owner(const Socket& connected, std::optional<std::uint32_t> expected_pid) {
  if (g_owners_unnamed.load()) return unnamed_by_this_system();
  sockaddr_in local{}, remote{};
  if (!local_and_remote(connected, local, remote)) return {PeerOwner::Gone, "no addresses"};
  const auto table = tcp_table(Sockets::listening);
  if (!table) return {PeerOwner::Gone, "no TCP table"};
  for (const MIB_TCPROW_OWNER_PID& row : *table) {
    if (row.dwState != MIB_TCP_STATE_LISTEN || static_cast<u_short>(row.dwLocalPort) != remote.sin_port) continue;
    if (row.dwLocalAddr != remote.sin_addr.s_addr && row.dwLocalAddr != INADDR_ANY) continue;
    PeerCheck check = by_pid(row.dwOwningPid);
    if (check.owner == PeerOwner::SameUser && expected_pid && row.dwOwningPid != *expected_pid) {
      return {PeerOwner::OtherUser, check.detail + ", not the registered pid " + std::to_string(*expected_pid)};
    }
    return check;
  }
  return {PeerOwner::Gone, "no listening socket listed"};
}

}  // namespace lark::platform
