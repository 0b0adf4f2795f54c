"""The service emulator on its own, and the module's identity-service calls
made through the real server against it."""
import base64
import json
import ssl
import subprocess
import urllib.error
import urllib.parse
import urllib.request


from fixtures_emulator import DEFAULT_SCENARIO
from kalder_harness import PKI

ALICE = "11111111-1111-1111-1111-111111111111"
COLLECTION = "0f0e0d0c-0b0a-4908-8706-050403020100"
BASIC = "Basic " + base64.b64encode(b"kalder-test-client:kalder-test-secret").decode()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def call(emu, method, path, body=None, headers=None):
    """(status, headers, body) of one request to the emulator."""
    ctx = ssl.create_default_context(cafile=str(PKI / "ca.crt"))
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ctx), NoRedirect)
    data = body.encode() if isinstance(body, str) else body
    req = urllib.request.Request(emu.base_url + path, data=data, method=method, headers=headers or {})
    try:
        with opener.open(req, timeout=10) as resp:
            return resp.status, resp.headers, resp.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


# --- the emulator on its own -----------------------------------------------------

def test_introspection_checks_the_client_and_describes_the_token(emulator_running):
    emu = emulator_running
    status, _, body = call(emu, "POST", "/oauth2/token/introspect",
                           "token=alice-token&include=session_info,identity_set_detail",
                           {"Authorization": BASIC})
    assert status == 200
    doc = json.loads(body)
    assert doc["active"] is True
    assert [i["username"] for i in doc["identity_set_detail"]] == ["alice@example.org", "alice@other.org"]
    assert isinstance(doc["identity_set_detail"][0]["last_authentication"], int)
    assert doc["session_info"]["authentications"][ALICE]["amr"] == ["mfa"]

    assert json.loads(call(emu, "POST", "/oauth2/token/introspect", "token=nobody",
                           {"Authorization": BASIC})[2]) == {"active": False}
    wrong = "Basic " + base64.b64encode(b"kalder-test-client:wrong").decode()
    assert call(emu, "POST", "/oauth2/token/introspect", "token=alice-token",
                {"Authorization": wrong})[0] == 401
    assert emu.count("introspect") == 3


def test_dependent_grant_and_its_exact_invalid_grant_answer(emulator_running):
    emu = emulator_running
    form = "grant_type=urn:kalder:auth:grant_type:dependent_token&token=%s&scope=x"
    status, _, body = call(emu, "POST", "/oauth2/token", form % "alice-token", {"Authorization": BASIC})
    assert status == 200
    assert json.loads(body) == DEFAULT_SCENARIO["tokens"]["alice-token"]["dependent_tokens"]
    status, _, body = call(emu, "POST", "/oauth2/token", form % "expired-token", {"Authorization": BASIC})
    assert (status, body) == (400, '{"error":"invalid_grant"}')
    assert emu.count("dependent_token") == 2


def test_login_page_redirect_and_code_exchange(emulator_running):
    emu = emulator_running
    query = urllib.parse.urlencode({"response_type": "code", "client_id": "kalder-test-client",
                                    "redirect_uri": "https://collection.test/redirect", "state": "S1",
                                    "scope": "openid profile"})
    status, _, page = call(emu, "GET", "/oauth2/authorize?" + query)
    assert status == 200 and "alice@example.org" in page
    status, headers, _ = call(emu, "POST", "/oauth2/authorize?" + query, f"identity={ALICE}")
    assert status == 302
    location = urllib.parse.urlsplit(headers["Location"])
    args = dict(urllib.parse.parse_qsl(location.query))
    assert location.path == "/redirect" and args["state"] == "S1"

    form = urllib.parse.urlencode({"code": args["code"], "redirect_uri": "https://collection.test/redirect",
                                   "grant_type": "authorization_code"})
    status, _, body = call(emu, "POST", "/oauth2/token", form, {"Authorization": BASIC})
    assert status == 200
    tokens = json.loads(body)
    assert tokens["state"] == "S1" and tokens["resource_server"] == "auth.kalder.org"
    assert tokens["other_tokens"][0]["resource_server"] == "transfer.api.kalder.org"
    # The minted token introspects as the identity that logged in.
    doc = json.loads(call(emu, "POST", "/oauth2/token/introspect", "token=" + tokens["access_token"],
                          {"Authorization": BASIC})[2])
    assert doc["active"] and doc["identity_set_detail"][0]["sub"] == ALICE
    # A code works once.
    assert call(emu, "POST", "/oauth2/token", form, {"Authorization": BASIC})[0] == 400

    emu.fail("authorize", error="access_denied")
    status, headers, _ = call(emu, "GET", "/oauth2/authorize?" + query)
    assert status == 302 and "error=access_denied" in headers["Location"]


def test_effective_permissions_and_failure_switches(emulator_running):
    emu = emulator_running
    emu.patch_scenario({"permissions": {COLLECTION: {
        "sharing_uuid": "5a5a5a5a-0000-0000-0000-000000000000",
        "anonymous": [{"encoded_path": "/pub/", "permissions": "r"}],
        "users": {ALICE: [{"encoded_path": "/", "permissions": "rw"}]}}}})
    base = f"/private/endpoint/{COLLECTION}"
    status, _, body = call(emu, "GET", base + "/user_effective_permissions",
                           headers={"Authorization": "Bearer alice-transfer-token"})
    assert status == 200
    doc = json.loads(body)
    assert doc["DATA_TYPE"] == "effective_permissions"
    assert [(e["encoded_path"], e["permissions"]) for e in doc["DATA"]] == [("/", "rw")]
    assert call(emu, "GET", base + "/user_effective_permissions",
                headers={"Authorization": "Bearer unknown"})[0] == 401
    anon = json.loads(call(emu, "GET", base + "/anonymous_effective_permissions")[2])
    assert anon["DATA"][0]["encoded_path"] == "/pub/"

    emu.fail("introspect", status=500, body="down", times=1)
    assert call(emu, "POST", "/oauth2/token/introspect", "token=x", {"Authorization": BASIC})[:3:2] == (500, "down")
    assert call(emu, "POST", "/oauth2/token/introspect", "token=x", {"Authorization": BASIC})[0] == 200
    assert emu.counts() == {"permissions_user": 2, "permissions_anonymous": 1, "introspect": 2}


# --- through the module ----------------------------------------------------------------

def collection_vhost(emu, collection_type="mapped", extra=""):
    return f"""
KalderAuthAPIEndpoint {emu.base_url}
KalderTransferAPIEndpoint {emu.base_url}
KalderAuthClientID kalder-test-client
KalderAuthClientSecret kalder-test-secret
KalderCollectionID {COLLECTION}
KalderCollectionType {collection_type}
KalderOIDCStateKey 0123456789abcdef0123456789abcdef
KalderBackEndContact 127.0.0.1:1
{extra}
<Location />
  AuthType kalder-auth
  Require kalderacl
</Location>
"""


def curl(url, *args):
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", *args, url],
                         capture_output=True, text=True, timeout=60)
    return out.stdout


def start_collection(httpd, emu, collection_type="mapped"):
    httpd.vhost("collection.test", body=collection_vhost(emu, collection_type))
    # The refusal that follows authentication is not what these tests look at.
    httpd.expect_log(r"AH01631: user .*: authorization failure")
    # Nothing listens at the back-end contact; a granted request fails there.
    httpd.expect_log(r"MOD_KALDER: ")
    httpd.serve()


def pids_logging(httpd, message):
    return {line.split("[pid ")[1].split(":")[0] for line in httpd.log_lines() if message in line}


def test_module_introspects_once_per_token_across_server_processes(emulator_running, httpd):
    emu = emulator_running
    # One connection per process: every request below runs in a fresh
    # child, so a cache hit can only come from the shared kernel keyring.
    httpd.add("ThreadsPerChild 1\nMaxRequestWorkers 8\nStartServers 2\nMinSpareThreads 1\n"
              "MaxSpareThreads 8\nMaxConnectionsPerChild 1")
    start_collection(httpd, emu)
    statuses = []
    for _ in range(3):
        # A connection may meet a child on its way out (one connection
        # each); curl then reports status 000 and the request is repeated.
        for _attempt in range(5):
            status = curl("https://collection.test/file.txt", "-H", "Authorization: Bearer alice-token")
            if status != "000":
                break
        statuses.append(status)
    assert "000" not in statuses, statuses
    assert emu.count("introspect") == 1, emu.counts()
    asked = pids_logging(httpd, "Using introspect result: ")
    cached = pids_logging(httpd, "Using cached introspect result: ")
    assert len(asked) == 1 and len(cached) >= 1 and not asked & cached, (asked, cached, statuses)
    (call_,) = emu.calls("introspect")
    assert call_["authorization"] == BASIC
    assert call_["user_agent"] == "mod_kalder"
    assert call_["body"] == "token=alice-token&include=session_info,identity_set_detail"


def test_module_escapes_the_token_with_the_servers_path_escaping(emulator_running, httpd):
    emu = emulator_running
    start_collection(httpd, emu)
    token = "ab+cd&e=f/g~h;i$j%k'l(m)n*o!p,q:r@s#t"
    curl("https://collection.test/file.txt", "-H", "Authorization: Bearer " + token)
    calls = emu.calls("introspect")
    assert calls, "the module did not introspect the token"
    # The server's partial path escaping, then '+', '&' and '=' for the form.
    assert calls[-1]["body"] == ("token=ab%2bcd%26e%3df/g~h;i$j%25k'l(m)n*o!p,q:r@s%23t"
                                 "&include=session_info,identity_set_detail")


def test_module_asks_for_a_transfer_token_on_guest_collections(emulator_running, httpd):
    emu = emulator_running
    emu.patch_scenario({"permissions": {COLLECTION: {
        "anonymous": [], "users": {ALICE: [{"encoded_path": "/", "permissions": "r"}]}}}})
    start_collection(httpd, emu, "guest")
    curl("https://collection.test/file.txt", "-H", "Authorization: Bearer alice-token")
    curl("https://collection.test/file.txt", "-H", "Authorization: Bearer alice-token")
    assert emu.count("dependent_token") == 1, emu.counts()
    (grant,) = emu.calls("dependent_token")
    assert grant["body"] == ("grant_type=urn:kalder:auth:grant_type:dependent_token&token=alice-token"
                             "&scope=urn:kalder:auth:scope:transfer.api.kalder.org:all")
