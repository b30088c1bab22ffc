// A host for the benchmarks: loads the alertmail library as a management agent
// does (process attach, then alerts, then process detach) and sends alerts to
// one SMTP server through SendExtentionAlert in a loop, on one or more threads
// started together. Prints one line of JSON with the wall time.
//
//   alertmail_bench_host --port 2525 [--server 127.0.0.1] [--threads 8]
//                        [--count 1000] [--attach FILE] [--subject TEMPLATE]
//
// --count is the number of alerts in all; the threads share them out. The
// exit status is 0 when every alert was delivered.
//
// Built a second time as alertmail_bench_host_names, linked with the
// module's objects, it answers the name-service lookups of every alert (the
// local host name and its resolution, the "smtp" service) from what they gave
// once at the start: the difference between the two hosts is what those
// lookups cost. A diagnostic only; the library itself looks them up anew for
// every alert.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alertmail/extension.h"

#ifdef ALERTMAIL_BENCH_NAMES_FROM_MEMORY
#include "platform/env.h"
#endif

namespace {

#ifdef ALERTMAIL_BENCH_NAMES_FROM_MEMORY
// The local host name, what names resolve to and the smtp service's port, as
// the platform gave them once.
class NamesFromMemory : public alertmail::EnvWrapper {
 public:
  NamesFromMemory() : EnvWrapper(alertmail::Env::Default()) {
    alertmail::Env* env = target();
    uint16_t version = 0;
    env->SocketStartup(alertmail::MakeSocketVersion(1, 1), &version);
    char name[256];
    if (env->GetLocalHostName(name, sizeof name) == 0) hostName_ = name;
    hostFound_ = env->LookupHost(hostName_.c_str(), &host_);
    serviceFound_ = env->LookupService("smtp", "tcp", &servicePort_);
    env->SocketCleanup();
  }
  int GetLocalHostName(char* buffer, size_t size) override {
    if (hostName_.empty() || hostName_.size() + 1 > size) return target()->GetLocalHostName(buffer, size);
    std::memcpy(buffer, hostName_.c_str(), hostName_.size() + 1);
    return 0;
  }
  bool LookupHost(const char* name, alertmail::HostEntry* out) override {
    if (!hostFound_ || hostName_ != name) return target()->LookupHost(name, out);
    *out = host_;
    return true;
  }
  bool LookupService(const char* name, const char* protocol, uint16_t* portNet) override {
    if (!serviceFound_ || std::strcmp(name, "smtp") != 0 || std::strcmp(protocol, "tcp") != 0) {
      return target()->LookupService(name, protocol, portNet);
    }
    *portNet = servicePort_;
    return true;
  }

 private:
  std::string hostName_;
  alertmail::HostEntry host_;
  bool hostFound_ = false;
  uint16_t servicePort_ = 0;
  bool serviceFound_ = false;
};
#endif

struct Options {
  std::string server = "127.0.0.1";
  int port = 25;
  int threads = 1;
  long count = 1;
  std::string attach;
  std::string subject;
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--server") {
      o->server = value;
    } else if (name == "--port") {
      o->port = std::atoi(value);
    } else if (name == "--threads") {
      o->threads = std::atoi(value);
    } else if (name == "--count") {
      o->count = std::atol(value);
    } else if (name == "--attach") {
      o->attach = value;
    } else if (name == "--subject") {
      o->subject = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o->port > 0 && o->port < 65536 && o->threads > 0 && o->count > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s --port N [--server HOST] [--threads N] [--count N] [--attach FILE] "
                 "[--subject TEMPLATE]\n",
                 argv[0]);
    return 2;
  }
#ifdef ALERTMAIL_BENCH_NAMES_FROM_MEMORY
  static NamesFromMemory names;
  alertmail::SetEnvForTesting(&names);
#endif
  if (DllMain(nullptr, ALERTMAIL_PROCESS_ATTACH, nullptr) == 0) {
    std::fprintf(stderr, "the library did not load\n");
    return 1;
  }

  static const char* const kParameters[] = {"ifIndex = 3", "ifDescr = eth0", "ifOperStatus = down"};
  TrapRecord trap{};
  trap.productOid = "1.3.6.1.4.1.8072.3.2.10";
  trap.productName = "Disk Monitor";
  trap.trapNumber = 6;
  trap.severity = 3;
  trap.attachmentPath = o.attach.empty() ? nullptr : o.attach.c_str();
  trap.parameterCount = 3;
  trap.parameters = kParameters;

  const int32_t port = static_cast<int32_t>(htons(static_cast<uint16_t>(o.port)));
  const char* subject = o.subject.empty() ? nullptr : o.subject.c_str();
  std::atomic<long> next{0};
  std::atomic<long> delivered{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};

  auto work = [&] {
    AlertRecord alert{};
    alert.trap = &trap;
    alert.time = static_cast<int32_t>(std::time(nullptr));
    alert.computerName = "db01";
    alert.userAccount = "backup";
    alert.message = "Disk /var is 97% full on the database server";
    alert.hasMessage = 1;
    ready.fetch_add(1);
    while (!go.load()) std::this_thread::yield();
    for (long n = next.fetch_add(1); n < o.count; n = next.fetch_add(1)) {
      alert.alertNumber = static_cast<uint32_t>(n);
      if (SendExtentionAlert(&alert, port, o.server.c_str(), "bench@example.test", subject,
                             "sink@example.test") == EXT_STATUS_OK) {
        delivered.fetch_add(1);
      }
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(o.threads));
  for (int t = 0; t < o.threads; ++t) threads.emplace_back(work);
  while (ready.load() < o.threads) std::this_thread::yield();
  const auto begin = std::chrono::steady_clock::now();
  go.store(true);
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

  DllMain(nullptr, ALERTMAIL_PROCESS_DETACH, nullptr);
  std::printf("{\"threads\": %d, \"alerts\": %ld, \"delivered\": %ld, \"seconds\": %.6f}\n",
              o.threads, o.count, delivered.load(), seconds);
  return delivered.load() == o.count ? 0 : 1;
}
