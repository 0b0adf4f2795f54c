// Credential import and the data channel's TLS with "self" authorization.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "kalder_gssapi_gsi.h"
#include "kalder_xio.h"
#include "toolkit_testing.h"

namespace {

OM_uint32 import(const std::string &pem, gss_cred_id_t *cred, OM_uint32 *minor)
{
    gss_buffer_desc buf{pem.size(), const_cast<char *>(pem.data())};
    return gss_import_cred(minor, cred, GSS_C_NO_OID, GSS_IMPEXP_OPAQUE_FORM, &buf, 0, nullptr);
}

// P-256 keys take a shorter way in than others: both must come out as
// they went in.
class CredentialKeys : public ::testing::TestWithParam<const char *> {};

TEST_P(CredentialKeys, ImportsCertificateKeyCertificateAndExportsItBack)
{
    std::string pem = kt::make_credential_pem("Kalder DCSC Cert", GetParam());
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    OM_uint32 minor = 99;
    OM_uint32 time_rec = 0;
    gss_buffer_desc buf{pem.size(), pem.data()};
    ASSERT_EQ(gss_import_cred(&minor, &cred, GSS_C_NO_OID, GSS_IMPEXP_OPAQUE_FORM, &buf, 0, &time_rec),
              GSS_S_COMPLETE);
    EXPECT_EQ(minor, 0u);
    EXPECT_NE(cred, GSS_C_NO_CREDENTIAL);
    EXPECT_GT(time_rec, 604800u - 60);
    EXPECT_LE(time_rec, 604800u);

    gss_buffer_desc out{0, nullptr};
    ASSERT_EQ(gss_export_cred(&minor, cred, GSS_C_NO_OID, GSS_IMPEXP_OPAQUE_FORM, &out), GSS_S_COMPLETE);
    std::string exported(static_cast<char *>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    // The repeated certificate is folded: certificate and key remain.
    EXPECT_EQ(exported, pem.substr(0, pem.rfind("-----BEGIN CERTIFICATE-----")));
    gss_cred_id_t again = GSS_C_NO_CREDENTIAL;
    EXPECT_EQ(import(exported, &again, &minor), GSS_S_COMPLETE);

    EXPECT_EQ(gss_release_cred(&minor, &cred), GSS_S_COMPLETE);
    EXPECT_EQ(cred, GSS_C_NO_CREDENTIAL);
    EXPECT_EQ(gss_release_cred(&minor, &cred), GSS_S_COMPLETE);  // releasing nothing is fine
    gss_release_cred(&minor, &again);
}

INSTANTIATE_TEST_SUITE_P(Types, CredentialKeys, ::testing::Values("RSA", "EC"));

// A credential made of objects exports what the import of the same pair
// would, and a key of another certificate is refused as by the import.
TEST(Credential, MadeOfACertificateAndKeyExportsAsImported)
{
    OM_uint32 minor = 0;
    gss_cred_id_t a = GSS_C_NO_CREDENTIAL, b = GSS_C_NO_CREDENTIAL;
    ASSERT_EQ(import(kt::make_credential_pem("A"), &a, &minor), GSS_S_COMPLETE);
    ASSERT_EQ(import(kt::make_credential_pem("B"), &b, &minor), GSS_S_COMPLETE);
    auto exported = [&](gss_cred_id_t c) {
        gss_buffer_desc out{0, nullptr};
        EXPECT_EQ(gss_export_cred(&minor, c, GSS_C_NO_OID, GSS_IMPEXP_OPAQUE_FORM, &out), GSS_S_COMPLETE);
        std::string text(static_cast<char *>(out.value), out.length);
        gss_release_buffer(&minor, &out);
        return text;
    };
    gss_cred_id_t made = GSS_C_NO_CREDENTIAL;
    ASSERT_EQ(kalder_gsi_cred_from_pair(&minor, kalder_gsi_cred_cert(a), kalder_gsi_cred_key(a), &made),
              GSS_S_COMPLETE);
    EXPECT_EQ(exported(made), exported(a));
    EXPECT_EQ(exported(made), exported(made)) << "the second export differs from the first";

    gss_cred_id_t wrong = GSS_C_NO_CREDENTIAL;
    EXPECT_EQ(kalder_gsi_cred_from_pair(&minor, kalder_gsi_cred_cert(a), kalder_gsi_cred_key(b), &wrong),
              GSS_S_DEFECTIVE_CREDENTIAL);
    EXPECT_EQ(wrong, GSS_C_NO_CREDENTIAL);
    EXPECT_NE(kt::error_text(minor).find("does not match"), std::string::npos) << kt::error_text(minor);
    // The pair's objects stay the caller's: its own credential still works.
    gss_release_cred(&minor, &made);
    EXPECT_FALSE(exported(a).empty());
    gss_release_cred(&minor, &a);
    gss_release_cred(&minor, &b);
}

TEST(Credential, RefusesDefectiveBuffersWithAnExplanation)
{
    std::string a = kt::make_credential_pem("A");
    std::string b = kt::make_credential_pem("B");
    size_t key_a = a.find("-----BEGIN PRIVATE KEY-----");
    size_t key_b = b.find("-----BEGIN PRIVATE KEY-----");
    size_t end_b = b.find("-----END PRIVATE KEY-----") + std::strlen("-----END PRIVATE KEY-----\n");
    std::string mismatched = a.substr(0, key_a) + b.substr(key_b, end_b - key_b);
    auto key_of = [](const std::string &pem) {
        size_t from = pem.find("-----BEGIN PRIVATE KEY-----");
        size_t to = pem.find("-----END PRIVATE KEY-----") + std::strlen("-----END PRIVATE KEY-----\n");
        return pem.substr(from, to - from);
    };
    const std::string ec_a = kt::make_credential_pem("A", "EC"), ec_b = kt::make_credential_pem("B", "EC");
    const std::string ec_cert_a = ec_a.substr(0, ec_a.find("-----BEGIN PRIVATE KEY-----"));
    struct Case {
        const char *name;
        std::string pem;
        const char *expect;
    } cases[] = {
        {"empty", "", "empty"},
        {"garbage", "not a pem", "no certificate"},
        {"certificate only", a.substr(0, key_a), "no unencrypted private key"},
        {"key of another certificate", mismatched, "does not match"},
        {"P-256 key of another certificate", ec_cert_a + key_of(ec_b), "does not match"},
        {"P-256 key of another type's certificate", a.substr(0, key_a) + key_of(ec_a), "does not match"},
        {"truncated trailing certificate", a.substr(0, a.size() - 40), "malformed certificate"},
    };
    for (const auto &c : cases) {
        gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
        OM_uint32 minor = 0;
        gss_buffer_desc buf{c.pem.size(), const_cast<char *>(c.pem.data())};
        OM_uint32 major = gss_import_cred(&minor, &cred, GSS_C_NO_OID, GSS_IMPEXP_OPAQUE_FORM,
                                          c.pem.empty() ? nullptr : &buf, 0, nullptr);
        EXPECT_NE(major, GSS_S_COMPLETE) << c.name;
        EXPECT_EQ(cred, GSS_C_NO_CREDENTIAL) << c.name;
        EXPECT_NE(kt::error_text(minor).find(c.expect), std::string::npos)
            << c.name << ": " << kt::error_text(minor);
    }
    // Only the opaque form is understood.
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    OM_uint32 minor = 0;
    gss_buffer_desc buf{a.size(), a.data()};
    EXPECT_NE(gss_import_cred(&minor, &cred, GSS_C_NO_OID, GSS_IMPEXP_MECH_SPECIFIC, &buf, 0, nullptr),
              GSS_S_COMPLETE);
}

// A loopback data channel: a gsi server with one credential, a client
// with another (or the same).
class DataChannel : public ::testing::Test {
   protected:
    void SetUp() override
    {
        ASSERT_EQ(kalder_xio_driver_load("tcp", &tcp), KALDER_SUCCESS);
        ASSERT_EQ(kalder_xio_driver_load("gsi", &gsi), KALDER_SUCCESS);
        ASSERT_EQ(kalder_xio_stack_init(&stack, nullptr), KALDER_SUCCESS);
        ASSERT_EQ(kalder_xio_stack_push_driver(stack, tcp), KALDER_SUCCESS);
        ASSERT_EQ(kalder_xio_stack_push_driver(stack, gsi), KALDER_SUCCESS);
    }
    void TearDown() override
    {
        kalder_xio_stack_destroy(stack);
        kalder_xio_driver_unload(gsi);
        kalder_xio_driver_unload(tcp);
    }
    kalder_xio_attr_t attr_for(gss_cred_id_t cred)
    {
        kalder_xio_attr_t attr = nullptr;
        EXPECT_EQ(kalder_xio_attr_init(&attr), KALDER_SUCCESS);
        EXPECT_EQ(kalder_xio_attr_cntl(attr, tcp, KALDER_XIO_TCP_SET_INTERFACE, "127.0.0.1"), KALDER_SUCCESS);
        EXPECT_EQ(kalder_xio_attr_cntl(attr, tcp, KALDER_XIO_TCP_SET_NO_IPV6, KALDER_TRUE), KALDER_SUCCESS);
        EXPECT_EQ(kalder_xio_attr_cntl(attr, gsi, KALDER_XIO_GSI_SET_CREDENTIAL, cred), KALDER_SUCCESS);
        EXPECT_EQ(kalder_xio_attr_cntl(attr, gsi, KALDER_XIO_GSI_SET_SSL_COMPATIBLE, KALDER_TRUE),
                  KALDER_SUCCESS);
        EXPECT_EQ(kalder_xio_attr_cntl(attr, gsi, KALDER_XIO_GSI_SET_PROTECTION_LEVEL,
                                       KALDER_XIO_GSI_PROTECTION_LEVEL_PRIVACY),
                  KALDER_SUCCESS);
        EXPECT_EQ(kalder_xio_attr_cntl(attr, gsi, KALDER_XIO_GSI_SET_AUTHORIZATION_MODE,
                                       KALDER_XIO_GSI_SELF_AUTHORIZATION),
                  KALDER_SUCCESS);
        EXPECT_EQ(kalder_xio_attr_cntl(attr, nullptr, KALDER_XIO_ATTR_SET_TIMEOUT, 10000), KALDER_SUCCESS);
        return attr;
    }
    // A listener with `attr`'s settings, and its "host:port".
    kalder_xio_server_t listen(kalder_xio_attr_t attr, std::string *contact)
    {
        kalder_xio_server_t server = nullptr;
        EXPECT_EQ(kalder_xio_server_create(&server, attr, stack), KALDER_SUCCESS);
        char *c = nullptr;
        if (server) {
            EXPECT_EQ(kalder_xio_server_cntl(server, tcp, KALDER_XIO_TCP_GET_LOCAL_NUMERIC_CONTACT, &c),
                      KALDER_SUCCESS);
        }
        *contact = c ? c : "";
        free(c);
        return server;
    }
    struct Outcome {
        kalder_result_t server_open = KALDER_SUCCESS;
        kalder_result_t client_open = KALDER_SUCCESS;
        std::string received;
        kalder_result_t final_read = KALDER_SUCCESS;
    };
    // The server accepts one connection and reads until the end; the client
    // sends `payload` and closes.
    Outcome run(gss_cred_id_t server_cred, gss_cred_id_t client_cred, const std::string &payload)
    {
        Outcome o;
        kalder_xio_attr_t sattr = attr_for(server_cred);
        kalder_xio_server_t server = nullptr;
        EXPECT_EQ(kalder_xio_server_create(&server, sattr, stack), KALDER_SUCCESS);
        kalder_xio_attr_destroy(sattr);  // the server keeps its own copy
        char *contact = nullptr;
        EXPECT_EQ(kalder_xio_server_cntl(server, tcp, KALDER_XIO_TCP_GET_LOCAL_NUMERIC_CONTACT, &contact),
                  KALDER_SUCCESS);
        EXPECT_EQ(std::string(contact).rfind("127.0.0.1:", 0), 0u) << contact;

        std::thread client([&, contact_s = std::string(contact)] {
            kalder_xio_attr_t cattr = attr_for(client_cred);
            kalder_xio_handle_t h = nullptr;
            EXPECT_EQ(kalder_xio_handle_create(&h, stack), KALDER_SUCCESS);
            o.client_open = kalder_xio_open(h, contact_s.c_str(), cattr);
            kalder_xio_attr_destroy(cattr);
            if (o.client_open == KALDER_SUCCESS) {
                size_t n = 0;
                kalder_xio_write(h, payload.data(), payload.size(), payload.size(), &n, nullptr);
            }
            kalder_xio_close(h, nullptr);
        });
        free(contact);
        kalder_xio_handle_t h = nullptr;
        EXPECT_EQ(kalder_xio_server_accept(&h, server), KALDER_SUCCESS);
        o.server_open = kalder_xio_open(h, nullptr, nullptr);
        if (o.server_open == KALDER_SUCCESS) {
            char buf[8000];
            for (;;) {
                size_t n = 0;
                o.final_read = kalder_xio_read(h, buf, sizeof buf, 1, &n, nullptr);
                if (o.final_read != KALDER_SUCCESS)
                    break;
                o.received.append(buf, n);
            }
        }
        kalder_xio_close(h, nullptr);
        kalder_xio_server_close(server);
        client.join();
        return o;
    }
    kalder_xio_driver_t tcp = nullptr, gsi = nullptr;
    kalder_xio_stack_t stack = nullptr;
};

TEST_F(DataChannel, SameCredentialOnBothEndsCarriesTheBytesToAnOrderlyEnd)
{
    gss_cred_id_t cred = kt::make_credential();
    std::string payload;
    for (int i = 0; i < 20000; ++i) payload += "line " + std::to_string(i) + "\n";
    Outcome o = run(cred, cred, payload);
    EXPECT_EQ(o.server_open, KALDER_SUCCESS) << kt::error_text(o.server_open);
    EXPECT_EQ(o.client_open, KALDER_SUCCESS) << kt::error_text(o.client_open);
    EXPECT_TRUE(o.received == payload) << "received " << o.received.size() << " of " << payload.size();
    EXPECT_TRUE(kalder_xio_error_is_eof(o.final_read)) << kt::error_text(o.final_read);
    OM_uint32 minor;
    gss_release_cred(&minor, &cred);
}

TEST_F(DataChannel, ForeignCertificateIsRefusedByBothEnds)
{
    gss_cred_id_t ours = kt::make_credential();
    gss_cred_id_t theirs = kt::make_credential();  // same subject, different key
    Outcome o = run(ours, theirs, "secret");
    EXPECT_NE(o.server_open, KALDER_SUCCESS);
    EXPECT_NE(o.client_open, KALDER_SUCCESS);
    EXPECT_NE(kt::error_text(o.client_open).find("not authorized"), std::string::npos)
        << kt::error_text(o.client_open);
    EXPECT_EQ(o.received, "");
    OM_uint32 minor;
    gss_release_cred(&minor, &ours);
    gss_release_cred(&minor, &theirs);
}

TEST_F(DataChannel, RefusesWeakerSettingsAndMissingCredential)
{
    kalder_xio_attr_t attr = nullptr;
    ASSERT_EQ(kalder_xio_attr_init(&attr), KALDER_SUCCESS);
    EXPECT_NE(kalder_xio_attr_cntl(attr, gsi, KALDER_XIO_GSI_SET_PROTECTION_LEVEL, 0), KALDER_SUCCESS);
    EXPECT_NE(kalder_xio_attr_cntl(attr, gsi, KALDER_XIO_GSI_SET_AUTHORIZATION_MODE, 0), KALDER_SUCCESS);
    EXPECT_NE(kalder_xio_attr_cntl(attr, tcp, KALDER_XIO_TCP_SET_INTERFACE, "localhost"), KALDER_SUCCESS);
    EXPECT_NE(kalder_xio_attr_cntl(attr, tcp, 99, 0), KALDER_SUCCESS);
    kalder_xio_server_t server = nullptr;
    EXPECT_NE(kalder_xio_server_create(&server, attr, stack), KALDER_SUCCESS);  // gsi without a credential
    EXPECT_EQ(server, nullptr);
    kalder_xio_attr_destroy(attr);
}

TEST_F(DataChannel, ConnectionCutWithoutOrderlyCloseIsNotEndOfFile)
{
    gss_cred_id_t cred = kt::make_credential();
    kalder_xio_attr_t sattr = attr_for(cred);
    std::string contact;
    kalder_xio_server_t server = listen(sattr, &contact);
    ASSERT_NE(server, nullptr);
    std::thread client([&, c = contact] {
        kalder_xio_handle_t h = nullptr;
        kalder_xio_handle_create(&h, stack);
        if (kalder_xio_open(h, c.c_str(), sattr) == KALDER_SUCCESS) {
            size_t n;
            kalder_xio_write(h, "partial", 7, 7, &n, nullptr);
            kalder_xio_handle_cancel(h);  // cut: no close_notify
        }
        kalder_xio_close(h, nullptr);
    });
    kalder_xio_handle_t h = nullptr;
    ASSERT_EQ(kalder_xio_server_accept(&h, server), KALDER_SUCCESS);
    ASSERT_EQ(kalder_xio_open(h, nullptr, nullptr), KALDER_SUCCESS);
    std::string got;
    kalder_result_t res;
    char buf[64];
    size_t n = 0;
    while ((res = kalder_xio_read(h, buf, sizeof buf, 1, &n, nullptr)) == KALDER_SUCCESS) got.append(buf, n);
    EXPECT_EQ(got, "partial");
    EXPECT_FALSE(kalder_xio_error_is_eof(res)) << kt::error_text(res);
    kalder_xio_close(h, nullptr);
    kalder_xio_server_close(server);
    client.join();
    kalder_xio_attr_destroy(sattr);
    OM_uint32 minor;
    gss_release_cred(&minor, &cred);
}

// A reader that asks for what is available gets everything the sender has
// queued in one call, across TLS records, and the end on the next call; a
// connection cut after data still is no end of file.
TEST_F(DataChannel, ReadAvailableTakesInEverythingQueuedThenTheEnd)
{
    gss_cred_id_t cred = kt::make_credential();
    for (bool cut : {false, true}) {
        kalder_xio_attr_t sattr = attr_for(cred);
        std::string contact;
        kalder_xio_server_t server = listen(sattr, &contact);
        ASSERT_NE(server, nullptr);
        const std::string record(10000, 'r');
        kalder_xio_handle_t h = nullptr;
        std::thread client([&, c = contact] {
            kalder_xio_handle_t ch = nullptr;
            kalder_xio_handle_create(&ch, stack);
            if (kalder_xio_open(ch, c.c_str(), sattr) == KALDER_SUCCESS) {
                size_t n;
                for (int i = 0; i < 3; ++i)  // three writes: three TLS records
                    kalder_xio_write(ch, record.data(), record.size(), record.size(), &n, nullptr);
                if (cut)
                    kalder_xio_handle_cancel(ch);
            }
            kalder_xio_close(ch, nullptr);
        });
        ASSERT_EQ(kalder_xio_server_accept(&h, server), KALDER_SUCCESS);
        ASSERT_EQ(kalder_xio_open(h, nullptr, nullptr), KALDER_SUCCESS);
        client.join();  // everything, and the close, has been sent
        std::string buf(65536, '\0');
        size_t n = 0;
        ASSERT_EQ(kalder_xio_read_available(h, buf.data(), buf.size(), &n), KALDER_SUCCESS) << cut;
        EXPECT_EQ(n, 3 * record.size()) << cut;
        kalder_result_t end = kalder_xio_read_available(h, buf.data(), buf.size(), &n);
        EXPECT_NE(end, KALDER_SUCCESS) << cut;
        EXPECT_EQ(kalder_xio_error_is_eof(end), cut ? KALDER_FALSE : KALDER_TRUE) << kt::error_text(end);
        kalder_xio_close(h, nullptr);
        kalder_xio_server_close(server);
        kalder_xio_attr_destroy(sattr);
    }
    OM_uint32 minor;
    gss_release_cred(&minor, &cred);
}

}  // namespace
