#include "support/test_ca.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace nimbuswatch::test {

void make_test_certificates(const std::filesystem::path& d) {
    const auto openssl = [&](std::vector<std::string> args) {
        ChildOptions options;
        options.args = std::move(args);
        const RunResult result = run_program("/usr/bin/openssl", std::move(options));
        if (result.status.exit_code != 0) {
            throw std::runtime_error("openssl failed: " + result.err);
        }
    };
    write_file(d / "ext.cnf",
               "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", (d / "ca.key").string(), "-out", (d / "ca.pem").string(), "-days", "30",
             "-subj", "/CN=Nimbuswatch Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", (d / "server.key").string(), "-out", (d / "server.csr").string(), "-subj",
             "/CN=127.0.0.1"});
    openssl({"x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(),
             "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-out",
             (d / "server.pem").string(), "-days", "30", "-extfile", (d / "ext.cnf").string()});
}

}  // namespace nimbuswatch::test
