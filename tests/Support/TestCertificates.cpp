/*
 * Generates a throwaway CA and a server certificate it signs by running openssl three times inside
 * a TempDir. The steps are a self-signed CA, then a server key with a signing request, then the
 * signature using the extensions file that holds the caller's subject alternative names. Each step
 * reads files the previous one wrote, so the order is fixed.
 */
#include "Support/TestCertificates.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>
#include <vector>

// Passed to posix_spawnp so that openssl inherits the test's environment.
extern char** environ;

namespace morvantel::testing {

namespace {

void RunOpenssl(const TempDir& dir, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "openssl");
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const auto log = (dir / "openssl.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams go to openssl.log in the folder, with fd 2 duplicated from fd 1. The log
  // is truncated on each run, so a failure quotes only that step's output.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The child runs inside the temp folder, so relative names such as ca.key resolve there.
  posix_spawn_file_actions_addchdir_np(&actions, dir.Path().c_str());
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start openssl");
  int status = 0;
  // Retries until the child is reaped, so an interrupted wait does not lose the exit status.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("openssl " + arguments.at(1) + " failed: " + dir.Read("openssl.log"));
}

}  // namespace

TestCertificates::TestCertificates(const std::string& subjectAltNames, int serverDays) {
  dir_.Write("ca.cnf",
             "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = v3_ca\n"
             "[dn]\nCN = Morvantel Test CA\n"
             "[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
             "subjectKeyIdentifier = hash\n");
  dir_.Write("server.cnf", "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = morvantel test server\n");
  dir_.Write("server.ext",
             "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature,keyEncipherment\n"
             "extendedKeyUsage = serverAuth\nsubjectAltName = " +
                 subjectAltNames + "\n");
  RunOpenssl(
      dir_, {"req", "-x509", "-config", "ca.cnf", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2"});
  RunOpenssl(dir_, {"req", "-new", "-config", "server.cnf", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key", "-out", "server.csr"});
  RunOpenssl(
      dir_, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2",
             "-days", std::to_string(serverDays), "-sha256", "-extfile", "server.ext", "-out", "server.pem"});
  // These paths are set only after all three steps succeed. If a step throws, the already-built
  // dir_ is destroyed and its folder removed.
  caFile_ = dir_ / "ca.pem";
  certificateFile_ = dir_ / "server.pem";
  keyFile_ = dir_ / "server.key";
}

}  // namespace morvantel::testing
