// A stand-in for the web services the program talks to, for tests: an HTTPS
// server on 127.0.0.1 with a certificate from a CA made at start and thrown
// away at exit (only the CA's certificate is written, no key ever lands on
// disk or in the repository).
//
//   fake_provider --scenario FILE --record FILE --ca FILE [--name NAME]...
//                 [--lifeline]
//
// At start it makes the CA and a server certificate for every --name
// (default: localhost, 127.0.0.1 and ::1), writes the CA certificate (PEM) to
// --ca, binds a free port and prints that port and a line feed on standard
// output. With --lifeline it ends when its standard input closes (so a test
// that dies takes it along); otherwise on SIGTERM or SIGINT.
//
// Routes and their scenario names:
//   POST /v1beta/models/{model}:generateContent   "gemini"
//   POST /v1beta/interactions                      "interactions" (transcription)
//   POST /v1/chat/completions                      "mistral"
//   GET  /10.{rest}                                "doi"  (a DOI resolver)
//   GET  /opdatering/latest.json                   "manifest" (the update manifest)
//   GET  /filer/{rest}                             "download" (the update files)
//   POST /feedback                                 "feedback"
//   POST /fejl                                     "fejl" (crash reports)
//   GET  any other path                            "pages"
// Started with a --name for a page's host and the program's KX_TEST_CONNECT
// set to the port, it serves pages of any public-looking address.
//
// SCENARIO, re-read at every request (a test may change it between
// requests; a changed file starts every route's answers from the first):
//   {"gemini": [ANSWER, ...], "mistral": [ANSWER, ...]}
// The requests of a route get its answers in turn; the last one repeats. A
// route without answers gets 404. "pages" may instead be an object keyed by
// the Host header and the request target ("a.example/side"), each with its
// own answers in turn; an address not in it gets 404.
// ANSWER: {"status": 200,                     (200 when absent)
//          "headers": {"Name": "value", ...},
//          "json": VALUE                      the body, compact JSON
//          | "body": "text"                   the body as given
//          | "bodySize": N,                   N bytes of "x"
//          | "bodyHex": "e6 f8 e5",           these bytes
//          | "file": "/path/x.json",           that file's bytes
//          "delayMs": N,                      wait before answering
//          "holdFile": "/path"}               answer once that file exists (120 s at most)
// Content-Type is application/json for "json" and for a "file" ending in
// ".json", text/plain otherwise, unless "headers" names one.
//
// "interactions" first checks the request: with "interactionsKey" in the
// scenario, another x-goog-api-key gets 401; a body that is not, byte for
// byte, the compact transcription request (keys in byte order, a known
// language list, the WAV in padded standard base64) gets 400. Then an
// ANSWER {"transcribe": true} answers one timed word per second of the
// WAV's samples (16 kHz mono 16-bit), "ord0" at 0.000s-0.500s and so on,
// speakers "A" and "B" taking turns every 20 s.
//
// RECORD: one JSON line per request, appended as it arrives (before any
// delay): {"route": NAME, "method": M, "path": the request target,
//          "headers": {lower-case name: value}, "body": text}.

#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace {

namespace fs = std::filesystem;
using penvik::Json;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "fake_provider: " << what << "\n";
  std::exit(2);
}

Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) die("no key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) die("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA certificate when `issuer` is null, else a server certificate for `names`.
Cert new_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
              const std::string& names = {}) {
  Cert cert(X509_new());
  X509* c = cert.get();
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : c;
  add_extension(c, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(c, signer, NID_authority_key_identifier, "keyid:always");
    add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(c, signer, NID_ext_key_usage, "serverAuth");
    add_extension(c, signer, NID_subject_alt_name, names);
  }
  if (X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) == 0) die("signing");
  return cert;
}

std::string alt_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ",";
    const bool ip =
        n.find(':') != std::string::npos || std::all_of(n.begin(), n.end(), [](char ch) {
          return ch == '.' || std::isdigit(static_cast<unsigned char>(ch));
        });
    out += (ip ? "IP:" : "DNS:") + n;
  }
  return out;
}

void write_pem(const fs::path& path, X509* cert) {
  const fs::path tmp = path.string() + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, cert) == 0) die("cannot write " + tmp.string());
  std::fclose(f);
  fs::rename(tmp, path);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> unbase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // DecodeBlock keeps the padding's zero bytes.
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  if (base64(out) != text) return std::nullopt;  // any other alphabet or form
  return out;
}

// The WAV of a transcription request whose body is exactly the compact form
// the program must send; nothing for any other body.
std::optional<std::string> transcription_wav(const std::string& body) {
  auto parsed = penvik::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  try {
    const Json& codes =
        parsed->at("generation_config").at("transcription_config").at("language_codes");
    if (codes != Json::array() && codes != Json::array({"da-DK"}) &&
        codes != Json::array({"en-US"}))
      return std::nullopt;
    const std::string data = parsed->at("input").at(0).at("data").get<std::string>();
    Json mode = Json::object();
    mode["timestamp_granularities"] = Json::array({"word"});
    mode["type"] = "verbatim";
    Json config = Json::object();
    config["language_codes"] = codes;
    config["mode"] = mode;
    Json input = Json::object();
    input["data"] = data;
    input["mime_type"] = "audio/wav";
    input["type"] = "audio";
    Json expected = Json::object();
    expected["generation_config"] = Json{{"transcription_config", config}};
    expected["input"] = Json::array({input});
    expected["model"] = "gemini-3.5-transcribe";
    expected["store"] = false;
    if (penvik::to_compact(expected) != body) return std::nullopt;
    return unbase64(data);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Milliseconds of sound in a 16 kHz mono 16-bit WAV: its data chunk / 32.
std::uint64_t wav_length_ms(const std::string& wav) {
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 3])) << 24;
  };
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::uint64_t size = u32(at + 4);
    if (wav.compare(at, 4, "data") == 0)
      return std::min<std::uint64_t>(size, wav.size() - at - 8) / 32;
    at += 8 + size + (size & 1);
  }
  return 0;
}

std::string seconds_text(std::uint64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%03llus", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000));
  return buf;
}

Json generated_transcript(const std::string& wav) {
  const std::uint64_t length = wav_length_ms(wav);
  std::string text;
  Json notes = Json::array();
  for (std::uint64_t s = 0; s * 1000 < length; ++s) {
    const std::string word = "ord" + std::to_string(s);
    if (!text.empty()) text += " ";
    text += word;
    Json note = Json::object();
    note["type"] = "word_info";
    note["text"] = word;
    note["start_offset"] = seconds_text(s * 1000);
    note["end_offset"] = seconds_text(std::min(s * 1000 + 500, length));
    note["speaker"] = (s / 20) % 2 == 0 ? "A" : "B";
    notes.push_back(std::move(note));
  }
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = text + ".";
  item["annotations"] = std::move(notes);
  Json step = Json::object();
  step["type"] = "model_output";
  step["content"] = Json::array({std::move(item)});
  return Json{{"id", "fake-interaction"},
              {"status", "completed"},
              {"steps", Json::array({std::move(step)})}};
}

class Fake {
 public:
  Fake(fs::path scenario, fs::path record)
      : scenario_(std::move(scenario)), record_(std::move(record)) {}

  void serve(const std::string& route, const httplib::Request& req, httplib::Response& res) {
    respond(next_answer(route, req), res);
  }

  void serve_interactions(const httplib::Request& req, httplib::Response& res) {
    Json answer = next_answer("interactions", req);
    auto scenario = penvik::parse_json(read_file(scenario_));
    if (scenario && scenario->is_object()) {
      auto key = scenario->find("interactionsKey");
      if (key != scenario->end() && key->is_string() &&
          req.get_header_value("x-goog-api-key") != key->get<std::string>()) {
        res.status = 401;
        res.set_content(R"({"error":{"message":"wrong key"}})", "application/json");
        return;
      }
    }
    const std::optional<std::string> wav = transcription_wav(req.body);
    if (!wav) {
      res.status = 400;
      res.set_content(R"({"error":{"message":"not the transcription request"}})",
                      "application/json");
      return;
    }
    if (answer.is_object() && answer.value("transcribe", false)) {
      answer.erase("transcribe");
      answer["json"] = generated_transcript(*wav);
    }
    respond(std::move(answer), res);
  }

 private:
  void respond(Json answer, httplib::Response& res) {
    if (answer.is_null()) {
      res.status = 404;
      res.set_content(R"({"error":{"message":"no answer for this route"}})", "application/json");
      return;
    }
    if (auto delay = answer.find("delayMs"); delay != answer.end() && delay->is_number())
      std::this_thread::sleep_for(std::chrono::milliseconds(delay->get<long long>()));
    // A test that must act while a request is on its way releases the answer
    // itself, however slow the machine.
    if (auto hold = answer.find("holdFile"); hold != answer.end() && hold->is_string()) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      std::error_code ec;
      while (!std::filesystem::exists(hold->get<std::string>(), ec) &&
             std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    res.status = answer.value("status", 200);
    std::string type = "text/plain";
    std::string body;
    if (auto json = answer.find("json"); json != answer.end()) {
      body = penvik::to_compact(*json);
      type = "application/json";
    } else if (auto text = answer.find("body"); text != answer.end() && text->is_string()) {
      body = text->get<std::string>();
    } else if (auto size = answer.find("bodySize"); size != answer.end() && size->is_number()) {
      body.assign(size->get<std::size_t>(), 'x');
    } else if (auto hex = answer.find("bodyHex"); hex != answer.end() && hex->is_string()) {
      std::istringstream bytes(hex->get<std::string>());
      for (std::string b; bytes >> b;) body += static_cast<char>(std::stoi(b, nullptr, 16));
    } else if (auto file = answer.find("file"); file != answer.end() && file->is_string()) {
      const fs::path path = file->get<std::string>();
      if (fs::is_regular_file(path)) {
        body = read_file(path);
        if (path.extension() == ".json") type = "application/json";
      } else {
        // A test's own mistake: loud in its record and its answer.
        res.status = 599;
        res.set_content("fake_provider: no file " + path.string(), "text/plain");
        return;
      }
    }
    if (auto headers = answer.find("headers"); headers != answer.end() && headers->is_object()) {
      for (const auto& [name, value] : headers->items()) {
        const std::string v = value.is_string() ? value.get<std::string>() : value.dump();
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (lower == "content-type")
          type = v;
        else
          res.set_header(name, v);
      }
    }
    res.set_content(std::move(body), type);
  }

  // Records the request and picks its answer, or null for none.
  Json next_answer(const std::string& route, const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    Json line = Json::object();
    line["route"] = route;
    line["method"] = req.method;
    line["path"] = req.target;
    Json headers = Json::object();
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      headers[lower] = value;
    }
    line["headers"] = std::move(headers);
    line["body"] = req.body;
    {
      std::ofstream out(record_, std::ios::app | std::ios::binary);
      out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }

    const std::string text = read_file(scenario_);
    if (text != last_scenario_) {
      last_scenario_ = text;
      served_.clear();
    }
    auto parsed = penvik::parse_json(text);
    if (!parsed || !parsed->is_object()) return nullptr;
    auto answers = parsed->find(route);
    if (answers == parsed->end()) return nullptr;
    std::string counter = route;
    if (answers->is_object()) {
      // Pages fetched side by side: each address has answers of its own.
      counter = req.get_header_value("Host") + req.target;
      auto own = answers->find(counter);
      if (own == answers->end()) return nullptr;
      answers = own;
      counter = route + " " + counter;
    }
    if (!answers->is_array() || answers->empty()) return nullptr;
    const std::size_t n = served_[counter]++;
    return (*answers)[std::min(n, answers->size() - 1)];
  }

  fs::path scenario_;
  fs::path record_;
  std::mutex mutex_;
  std::string last_scenario_;
  std::map<std::string, std::size_t> served_;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path scenario, record, ca_path;
  std::vector<std::string> names;
  bool lifeline = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--scenario")
      scenario = value();
    else if (arg == "--record")
      record = value();
    else if (arg == "--ca")
      ca_path = value();
    else if (arg == "--name")
      names.push_back(value());
    else if (arg == "--lifeline")
      lifeline = true;
    else
      die("unknown argument " + arg);
  }
  if (scenario.empty() || record.empty() || ca_path.empty()) die("--scenario, --record and --ca");
  if (names.empty()) names = {"localhost", "127.0.0.1", "::1"};
  // A client that gave up must not end the server by a write to its socket.
  ::signal(SIGPIPE, SIG_IGN);

  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Penvik test CA", nullptr, nullptr);
  Key server_key = new_key();
  Cert server_cert =
      new_cert(server_key.get(), names.front(), ca.get(), ca_key.get(), alt_names(names));
  write_pem(ca_path, ca.get());

  httplib::SSLServer server(server_cert.get(), server_key.get());
  if (!server.is_valid()) die("TLS set-up");
  Fake fake(scenario, record);
  server.Post(
      R"(/v1beta/models/([^/:]+):generateContent)",
      [&](const httplib::Request& req, httplib::Response& res) { fake.serve("gemini", req, res); });
  server.Post("/v1beta/interactions", [&](const httplib::Request& req, httplib::Response& res) {
    fake.serve_interactions(req, res);
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    fake.serve("mistral", req, res);
  });

  server.Get(R"(/10\..*)", [&](const httplib::Request& req, httplib::Response& res) {
    fake.serve("doi", req, res);
  });
  // The program's own service.
  server.Get("/opdatering/latest.json", [&](const httplib::Request& req, httplib::Response& res) {
    fake.serve("manifest", req, res);
  });
  server.Get(R"(/filer/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    fake.serve("download", req, res);
  });
  server.Post("/feedback", [&](const httplib::Request& req, httplib::Response& res) {
    fake.serve("feedback", req, res);
  });
  server.Post("/fejl", [&](const httplib::Request& req, httplib::Response& res) {
    fake.serve("fejl", req, res);
  });
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    fake.serve("pages", req, res);
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) die("no port");
  std::cout << port << std::endl;

  // Nothing to tidy: the CA's key only ever lived in memory.
  auto end = [](int) { ::_exit(0); };
  ::signal(SIGTERM, end);
  ::signal(SIGINT, end);
  if (lifeline) {
    std::thread([] {
      char buf[256];
      while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      ::_exit(0);
    }).detach();
  }
  server.listen_after_bind();
  return 0;
}
