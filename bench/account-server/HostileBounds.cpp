/*
 * Pushes one server to its limits step by step, printing the memory it gained and noting whether
 * the limits held. Four nodes in accounts of their own take part: one floods, one receives
 * invitations, one serves as the baseline and one never reads. The order matters: the devices the
 * server kept are named in the invitations, and the victim's login is timed once those are in
 * place. A failed setup returns at once, while a limit that did not hold only clears the result
 * and lets the later steps run.
 */
#include "bench/account-server/HostileBounds.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "bench/account-server/BenchServer.h"
#include "bench/rounds/Rounds.h"
#include "common/JSON/Frame.h"
#include "common/JSON/Helpers.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/testing/LoopbackPair.h"
#include "tools/account-server/Bounds.h"

namespace velmora::bench::account {
namespace {

using namespace tarvo;
namespace Bounds = AccountServer::Bounds;

constexpr double kMiB = 1 << 20;

// RegisterNodes numbers accounts from 0 for each prefix, so a prefix of its own gives the node an
// account of its own.
std::unique_ptr<Node> OneNode(Control& control, const std::string& prefix, const std::string& csr,
                              const std::string& key) {
  return std::move(RegisterNodes(control, 1, 1, prefix, csr, key).front());
}

// A request answered after every frame the node sent before it.
bool Settled(Node& node) {
  Json::Value ping;
  ping["cmd"] = "ping";
  return JSON::MemberText(node.Request(ping), "err") == "OK";
}

// 5120 kB more than before gives 5.0; the figure is negative when the process shrank.
double MiBAbove(pid_t server, long before_kb) { return (ResidentKb(server) - before_kb) * 1024.0 / kMiB; }

// A node that signs in over TLS and then never reads.
struct SilentNode {
  // The defaults mark what SignIn has not made yet, and the destructor releases only what was
  // made.
  int socket = -1;
  ::SSL* ssl = nullptr;
  SSL::ContextPtr context;

  // Uses OpenSSL directly, because a JSON::Connection would read what arrives. The login is
  // written without waiting for the hello, and true says only that the whole frame was written,
  // not that the server accepted it.
  bool SignIn(const Node& node, int port) {
    socket = Net::Testing::ConnectLoopback(port);
    context = SSL::CreateContext(node.identity, "");
    ssl = socket >= 0 ? Net::CreateSSL(socket, context.get(), false) : nullptr;
    if (!ssl) return false;
    Json::Value login;
    login["cmd"] = "login";
    login["tag"] = "n-login";
    login["email"] = node.email;
    login["proto"] = 4;
    const std::vector<uint8_t> frame = JSON::Frame::Build(login);
    return SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) == static_cast<int>(frame.size());
  }
  ~SilentNode() {
    // The TLS object goes before the socket it works on.
    if (ssl) SSL_free(ssl);
    if (socket >= 0) ::close(socket);
  }
};

}  // namespace

bool MeasureHostileBounds(const std::string& folder, pid_t server, const std::string& csr, const std::string& key,
                          bool smoke) {
  Control control(folder + "/control");
  const int port = ServerPort(folder);
  if (!control.ok() || port == 0) return false;
  auto hostile = OneNode(control, "hostile", csr, key);
  auto victim = OneNode(control, "victim", csr, key);
  auto plain = OneNode(control, "plain", csr, key);
  auto silent = OneNode(control, "silent", csr, key);
  if (!SignInAndWait(*hostile, port) || !SignInAndWait(*victim, port) || !SignInAndWait(*plain, port)) return false;
  bool held = true;
  std::printf("Hostile nodes against one server (event history as tests and demos keep it)\n");
  const long empty_kb = ResidentKb(server);

  // Devices: the largest a node may report, far past the account's budget.
  const int reports = smoke ? 5 : 200;
  // A full run reports 200 x 20 = 4000 devices, a smoke run 100.
  constexpr int kPerReport = 20;
  // The 64 bytes left free make room for the JSON around the blob within the limit of one device's
  // info.
  const std::string blob(Bounds::kMaxDeviceInfo - 64, 'x');
  for (int report = 0; report < reports; ++report) {
    Json::Value packet;
    packet["cmd"] = "inf_nod";
    packet["x_node"]["diff"] = true;
    for (int index = 0; index < kPerReport; ++index) {
      // Ids go on across reports: report 3, index 4 is "dev-64", so no device replaces an earlier
      // one.
      Json::Value& device = packet["x_node"]["node"]["devs"]["dev-" + std::to_string(report * kPerReport + index)];
      device["st"] = "onl";
      device["info"]["blob"] = blob;
    }
    hostile->connection->Send(packet);
  }
  // Settled stands first so that it runs even when `held` is already false; the figures below need
  // every report to have been handled.
  held = Settled(*hostile) && held;
  Json::Value request;
  request["op"] = "state";
  const Json::Value state = control.Call(request)["state"];
  std::vector<std::string> kept;
  for (const Json::Value& node : state["nodes"]) {
    // Asks the server itself what it stored; these names are used again for the invitations.
    if (node["nid"] == hostile->nid) kept = node["devs"].getMemberNames();
  }
  const double attempted_mib = reports * kPerReport * (blob.size() + 40) / kMiB;
  std::printf("  devices: %d of %.0f KiB reported (%.1f MiB), %zu kept, %d reports refused (bound %.0f KiB of devices "
              "per account): server +%.1f MiB\n",
              reports * kPerReport, blob.size() / 1024.0, attempted_mib, kept.size(), hostile->refusals.load(),
              Bounds::kMaxAccountDevices / 1024.0, MiBAbove(server, empty_kb));
  // Counts a device as its blob plus 40 bytes, as in the attempted total above.
  held = held && kept.size() * (blob.size() + 40) <= Bounds::kMaxAccountDevices;

  // Invitations to the victim: each kept device, then ids of no device, past the bound.
  const size_t attempts = Bounds::kMaxInvitationsReceived + (smoke ? 5 : 200);
  size_t accepted = 0;
  for (size_t index = 0; index < attempts; ++index) {
    Json::Value invite;
    invite["cmd"] = "invite_add";
    invite["invite3"]["nid"] = hostile->nid;
    // With 3 devices kept, indexes 0 to 2 name them and index 3 becomes "none-3", so no two
    // invitations are alike.
    invite["invite3"]["devid"] = index < kept.size() ? kept[index] : "none-" + std::to_string(index);
    invite["invite3"]["to"] = victim->email;
    // Request waits for each answer, so invitations go one at a time; one without an answer is not
    // counted as accepted.
    accepted += JSON::MemberText(hostile->Request(invite), "err") == "OK";
  }
  std::printf("  invitations: %zu sent to one account, %zu accepted (bound %zu): server +%.1f MiB\n", attempts,
              accepted, Bounds::kMaxInvitationsReceived, MiBAbove(server, empty_kb));
  // Must match exactly: fewer means that invitations within the bound were refused, more that the
  // bound was passed.
  held = held && accepted == Bounds::kMaxInvitationsReceived;

  // The victim's login, whose view holds every invitation and invited device,
  // against the login of a node of an account nobody invited.
  const Rounds logins = Alternate(
      smoke ? 2 : 15,
      [&] {
        const auto start = std::chrono::steady_clock::now();
        // SignIn closes the node's former connection first, so each round pays for a new link and
        // handshake. A failed sign-in gives 0.0 in place of a time.
        return SignInAndWait(*victim, port) ? Seconds(start) : 0.0;
      },
      [&] {
        const auto start = std::chrono::steady_clock::now();
        return SignInAndWait(*plain, port) ? Seconds(start) : 0.0;
      });
  // The rounds were timed in seconds, hence the factor 1e-3 for a figure in milliseconds.
  PrintRatio("  victim's login with the most invitations allowed (TLS, hello, login, answer) | a login without "
             "invitations (baseline)",
             logins, 1e-3, "ms", "under 100 ms; 16,000 invitations once took 145 s");
  held = held && logins.Complete();

  // The event history: frames that inflate to 1 MiB each, from a few KiB on the wire.
  const int junk_frames = smoke ? 5 : 300;
  Json::Value junk;
  junk["cmd"] = "junk";
  junk["blob"] = std::string(1 << 20, 'j');
  // Built once only to learn its size on the wire; one letter repeated a million times compresses
  // to very little.
  const size_t wire = JSON::Frame::Build(junk).size();
  // A new baseline, since the devices and invitations have already raised the server's memory.
  const long before_junk_kb = ResidentKb(server);
  for (int index = 0; index < junk_frames; ++index) hostile->connection->Send(junk);
  held = Settled(*hostile) && held;
  std::printf("  event history: %d frames of 1 MiB (%.1f KiB on the wire) received: server +%.1f MiB (bound %d MiB "
              "of events)\n",
              junk_frames, junk_frames * wire / 1024.0, MiBAbove(server, before_junk_kb),
              AccountServer::ServerConfig().event_history_bytes >> 20);

  // A node that never reads, sent 900 KB text frames until its link is dropped.
  SilentNode reader;
  // The reader cannot see its own login answer, so the control socket is asked to wait until the
  // server has sent it.
  Json::Value signed_in;
  signed_in["op"] = "wait";
  signed_in["match"]["dir"] = "out";
  signed_in["match"]["cmd"] = "login";
  signed_in["match"]["nid"] = silent->nid;
  if (!reader.SignIn(*silent, port) || control.Call(signed_in)["ok"] != true) return false;
  request = Json::Value();
  request["op"] = "encoding";
  request["encoding"] = "json";
  control.Call(request);
  Json::Value send;
  send["op"] = "send";
  send["nid"] = silent->nid;
  send["frame"]["cmd"] = "junk";
  send["frame"]["blob"] = std::string(900000, 'q');
  const long before_queue_kb = ResidentKb(server);
  double peak_mib = 0;
  int sent = 0;
  // A count other than 1 means that the frame no longer went to the node. The limit of 200 frames,
  // 180 MB in all, ends the loop should the link never drop.
  while (sent < 200 && control.Call(send)["count"].asInt() == 1) {
    ++sent;
    // Sampled after each frame, because the queue's memory may be given back once the link is
    // gone.
    peak_mib = std::max(peak_mib, MiBAbove(server, before_queue_kb));
  }
  // Sets the encoding back from the JSON text chosen for this step.
  request["encoding"] = "cbor";
  control.Call(request);
  std::printf("  send queue: a node that never reads was sent %d frames of 900 KB before its link was dropped: "
              "server +%.1f MiB at most (bound %.0f MiB queued)\n",
              sent, peak_mib, Bounds::kMaxQueuedBytes / kMiB);
  held = held && sent < 200;
  return held;
}

}  // namespace velmora::bench::account
