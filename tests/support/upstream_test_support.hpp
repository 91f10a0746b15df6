// Shared pieces of the provider-client tests: a multi-threaded runtime, a resolver that answers
// from a table, and a throw-away certificate for TLS servers on 127.0.0.1.
#pragma once
#include "upstream/http.hpp"
#include "upstream/network.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvn::upstream::testing {

namespace asio = boost::asio;

// A multi-threaded io_context like the server's; coroutines run to completion with `run`.
class Runtime {
public:
    explicit Runtime(int threads = 3) : guard_(io.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
        guard_.reset();
        // Everything the test made is gone by now; let the posted aborts and closes run out.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!io.stopped() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        io.stop();
        for (auto& t : threads_) t.join();
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }
    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// A provider client on the runtime's io_context.
inline network::UpstreamClient make_client(Runtime& runtime, network::ClientSettings settings = {}) {
    auto client = network::UpstreamClient::create(runtime.io.get_executor(), std::move(settings));
    if (!client) std::abort();
    return std::move(*client);
}

// Answers every name with the same addresses and records the names asked.
class TableResolver final : public http::Resolver {
public:
    explicit TableResolver(std::vector<asio::ip::address> answer) : answer_(std::move(answer)) {}
    asio::awaitable<http::ResolveResult> resolve(std::string host) const override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(host);
        }
        co_return answer_;
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::vector<asio::ip::address> answer_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> asked_;
};

struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;
};

// A self-signed certificate for "localhost", valid for a day.
inline TestCertificate make_certificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : std::vector<std::pair<int, const char*>>{
             {NID_subject_alt_name, "DNS:localhost"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    auto to_pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        long length = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(length));
        BIO_free(bio);
        return out;
    };
    TestCertificate out;
    out.cert_pem = to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
    out.key_pem = to_pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// Writes the certificate as a CA bundle in the test's temporary directory under a name no
// other test process uses (ctest runs the cases of one file side by side).
inline std::string write_ca_file(const TestCertificate& certificate, const std::string& tag) {
    std::string path = ::testing::TempDir() + "upstream_" + tag + "_" + std::to_string(::getpid()) + "_ca.pem";
    std::ofstream(path) << certificate.cert_pem;
    return path;
}

// Loads the certificate and key into a server context.
inline void use_certificate(SSL_CTX* ctx, const TestCertificate& certificate) {
    BIO* cert_bio = BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO* key_bio = BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
}

// Settings that reach a TLS server on 127.0.0.1 by the name "localhost": public mode with the
// name pinned to 127.0.0.1 and loopback standing in for a public address.
inline network::ClientSettings pinned_tls_settings(const std::string& ca_file,
                                                   std::shared_ptr<const http::Resolver> resolver) {
    network::ClientSettings settings;
    settings.public_upstreams_only = true;
    settings.ca_file = ca_file;
    settings.resolver = std::move(resolver);
    settings.address_check = [](const asio::ip::address& address) {
        return address == asio::ip::make_address("127.0.0.1");
    };
    return settings;
}

}  // namespace qvn::upstream::testing
