// The "QXL1" pairing handshake, both sides. Four framed JSON messages: the controller's offer,
// the host's answer, the controller's proof and the host's proof (with a fresh credential after a
// code proof). Every read is bounded; the host answers at most one refusal and then closes.
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/connect/ServiceLabels.h"
#include "QXVellCore/foundation/ByteStream.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Ecdh.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"

namespace qxvell {

namespace {

constexpr uint32_t kMagic = 0x51584C31;  // "QXL1"
constexpr uint32_t kMinLength = 2;
constexpr uint32_t kMaxLength = 4096;
constexpr int64_t kMaxIterations = 2000000;
// Fixed labels of the proofs and the pairing key: the same on every device, forever.
using lanlabels::kControllerLabel;
using lanlabels::kHostLabel;
using lanlabels::kPairLabel;
static_assert(kControllerLabel.size() == 9 && kHostLabel.size() == 9 && kPairLabel.size() == 4);

const char* const kUnreachable = "连不上这台电脑";
const char* const kBadAnswer = "对方回的东西不对";
const char* const kNoProof = "对方没能证明自己是那台电脑，已经断开";
const char* const kKeysFailed = "密钥协商失败";

// The payload as an object; anything else is an empty object.
JSON::Value objectOf(ByteView payload) {
    auto doc = JSON::parse(payload);
    return doc && doc->isObject() ? std::move(*doc) : JSON::Value::object();
}

bool isObjectPayload(ByteView payload) {
    auto doc = JSON::parse(payload);
    return doc && doc->isObject();
}

std::optional<Bytes> hexOfSize(const JSON::Value& doc, std::string_view key, size_t size) {
    auto bytes = Hex::decode(JSON::string(doc, key, ""));
    if (!bytes || bytes->size() != size) return std::nullopt;
    return bytes;
}

Bytes controllerProof(ByteView base, bool remember) {
    return Hash::hmacLabel(base, std::string(kControllerLabel) + (remember ? "1" : "0"));
}

LanDirect::HandshakeResult failure(std::string text, bool halt, std::string why, JSON::Value extra = JSON::Value()) {
    LanDirect::HandshakeResult result;
    result.text = std::move(text);
    result.halt = halt;
    result.why = std::move(why);
    result.extra = std::move(extra);
    return result;
}

std::string trimmedName(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<Bytes> LanDirect::readPayload(ByteStream& stream, uint32_t length, int64_t readMs) {
    if (length < kMinLength || length > kMaxLength) return std::nullopt;
    auto payload = stream.readExactly(length, readMs);
    if (!payload || payload->size() != length) return std::nullopt;
    return payload;
}

std::optional<Bytes> LanDirect::readFrame(ByteStream& stream, int64_t readMs) {
    const auto head = stream.readExactly(4, readMs);
    if (!head || head->size() != 4) return std::nullopt;
    return readPayload(stream, Data::readU32BE(*head, 0), readMs);
}

std::optional<LanDirect::Offer> LanDirect::parseOffer(ByteView payload) {
    const JSON::Value m1 = objectOf(payload);
    Offer offer;
    offer.sid = JSON::string(m1, "sid", "");
    offer.cid = JSON::string(m1, "cid", "");
    offer.mode = JSON::string(m1, "mode", "view");
    const auto pub = hexOfSize(m1, "pub", Ecdh::publicKeySize);
    offer.offersCred = JSON::has(m1, "kid");
    if (offer.offersCred) offer.kid = JSON::string(m1, "kid", "");
    const bool sound = JSON::int_(m1, "v", 0) >= 1 && isLowerHex(offer.sid, 16) && isLowerHex(offer.cid, 32) && pub &&
                       isLowerHex(JSON::string(m1, "nc", ""), 32) && (offer.mode == "view" || offer.mode == "file") &&
                       (!offer.offersCred || isLowerHex(offer.kid, 16));
    if (!sound) return std::nullopt;
    offer.pub = std::move(*pub);
    offer.name = prefixCharacters(trimmedName(JSON::string(m1, "name", "")), 40);
    if (offer.name.empty()) offer.name = "局域网里的设备";
    return offer;
}

std::optional<LanDirect::Answer> LanDirect::parseAnswer(const JSON::Value& m2, bool offeredCred, const std::string& hostId) {
    Answer answer;
    answer.id = JSON::string(m2, "id", "");
    const auto pub = hexOfSize(m2, "pub", Ecdh::publicKeySize);
    const std::string auth = JSON::string(m2, "auth", "");
    answer.iter = JSON::int_(m2, "iter", 0);
    bool sound = isLowerHex(answer.id, 32) && (hostId.empty() || answer.id == hostId) && pub &&
                 isLowerHex(JSON::string(m2, "na", ""), 32);
    if (offeredCred) {
        sound = sound && auth == "cred";
    } else {
        sound = sound && auth == "code" && answer.iter >= kMinIterations && answer.iter <= kMaxIterations;
    }
    if (!sound) return std::nullopt;
    answer.pub = std::move(*pub);
    answer.name = prefixCharacters(JSON::string(m2, "name", ""), 40);
    return answer;
}

bool LanDirect::writeFrame(ByteStream& stream, bool magic, const JSON::Value& payload) {
    const Bytes body = JSON::encode(payload);
    Bytes frame;
    frame.reserve(body.size() + 8);
    if (magic) Data::appendU32BE(frame, kMagic);
    Data::appendU32BE(frame, body.size());
    Data::append(frame, body);
    return stream.write(frame);
}

std::pair<std::string, bool> LanDirect::refusalText(const JSON::Value& refusal) {
    const std::string error = JSON::string(refusal, "error", "");
    if (error == "busy") return {"对方连着的人太多了", false};
    if (error == "off") return {"对方没开「允许局域网直连」", true};
    if (error == "revoked") return {"对方断开了你的连接", true};
    if (error == "nocred") return {"要重新输对方屏幕上的局域网连接码", true};
    if (error == "locked") {
        const int64_t wait = JSON::int_(refusal, "wait", 600);
        return {"连接码错太多次，对方锁住了，" + std::to_string((wait + 59) / 60) + " 分钟后再试", true};
    }
    if (error == "code") {
        const int64_t left = JSON::int_(refusal, "left", 0);
        return {left >= 1 ? "连接码不对（还能试 " + std::to_string(left) + " 次）" : std::string("连接码不对"), true};
    }
    return {"对方拒绝了连接", true};
}

Bytes LanDirect::deriveCodeKey(const std::string& secret, ByteView transcript, uint32_t count, int64_t& tookMs) {
    const int64_t start = Clock::ms();
    if (const auto hook = beforeCodeDerivation.get()) hook();
    Bytes key = pbkdf2Sha256(secret, transcript, count);
    tookMs = Clock::ms() - start;
    return key;
}

LanDirect::HandshakeResult LanDirect::handshake(ByteStream& stream, const std::string& hostId, const std::string& sid,
                                                const std::string& mode, const std::string& code,
                                                const std::string& kid, const std::string& cred, bool remember,
                                                const OnHostId& onHostId) {
    const auto credBytes = Hex::decode(cred);
    const bool useCred = isLowerHex(kid, 16) && credBytes && credBytes->size() == 32;
    const auto ecdh = Ecdh::create();
    if (!ecdh) return failure(kKeysFailed, false, "");
    const std::string cid = ownId();

    JSON::Value m1 = JSON::Value::object({{"v", 1},
                                          {"sid", sid},
                                          {"cid", cid},
                                          {"name", prefixCharacters(host_.account()->deviceName(), 40)},
                                          {"os", osName()},
                                          {"ver", host_.config().version},
                                          {"mode", mode},
                                          {"pub", Hex::encodeData(ecdh->publicKey())},
                                          {"nc", Hex::encodeData(Random::bytes(16))}});
    if (useCred) m1.set("kid", kid);
    const Bytes m1Bytes = JSON::encode(m1);
    if (!writeFrame(stream, true, m1)) return failure(kUnreachable, false, "");

    const auto m2Bytes = readFrame(stream, handshakeReadMs.load());
    if (!m2Bytes) return failure(kUnreachable, false, "");
    if (!isObjectPayload(*m2Bytes)) return failure(kBadAnswer, true, "bad");
    const JSON::Value m2 = objectOf(*m2Bytes);
    if (const std::string error = JSON::string(m2, "error", ""); !error.empty()) {
        auto [text, halt] = refusalText(m2);
        return failure(text, halt, error, m2);
    }
    const auto answer = parseAnswer(m2, useCred, hostId);
    if (!answer) return failure(kBadAnswer, true, "bad");
    const auto shared = ecdh->sharedKey(answer->pub);
    if (!shared) return failure(kBadAnswer, true, "bad");

    const Bytes transcript = transcriptHash(m1Bytes, *m2Bytes);
    int64_t derivedMs = 0;
    const Bytes proofKey = useCred ? Hash::hmac(*credBytes, transcript)
                                   : deriveCodeKey(code, transcript, uint32_t(answer->iter), derivedMs);
    const Bytes base = baseMac(proofKey, *shared);

    const JSON::Value m3 =
        JSON::Value::object({{"mac", Hex::encodeData(controllerProof(base, remember))}, {"remember", remember}});
    if (!writeFrame(stream, false, m3)) return failure(kUnreachable, false, "");

    // The host derives the same key. Ours derives it while we do, but a host may start only when
    // the proof arrives, and behind another controller's derivation: its answer gets twice the
    // time ours took on this machine on top of the read's own wait, however busy the machine is.
    const auto m4Bytes = readFrame(stream, handshakeReadMs.load() + 2 * derivedMs);
    if (!m4Bytes) return failure(kUnreachable, false, "");
    if (!isObjectPayload(*m4Bytes)) return failure(kBadAnswer, true, "bad");
    const JSON::Value m4 = objectOf(*m4Bytes);
    if (const std::string error = JSON::string(m4, "error", ""); !error.empty()) {
        auto [text, halt] = refusalText(m4);
        return failure(text, halt, error, m4);
    }
    const auto mac = hexOfSize(m4, "mac", 32);
    if (!mac || !constantTimeEqual(*mac, Hash::hmacLabel(base, kHostLabel))) return failure(kNoProof, true, "mac");

    HandshakeResult result;
    result.ok = true;
    result.name = answer->name;
    if (const std::string newKid = JSON::string(m4, "kid", ""); isLowerHex(newKid, 16)) {
        if (auto credential = unwrapCredential(base, newKid, JSON::string(m4, "cred", ""))) {
            result.kid = newKid;
            result.cred = Hex::encodeData(*credential);
            result.keep = JSON::bool_(m4, "keep", false);
        }
    }
    const std::string pairing = Hex::encodeData(Hash::hmacLabel(base, kPairLabel));
    const auto keys = Link::deriveSessionKeys(pairing, *shared, sid);
    if (!keys) return failure(kKeysFailed, false, "");
    result.c2a = keys->controllerToAgent;
    result.a2c = keys->agentToController;
    if (onHostId) onHostId(answer->id);
    return result;
}

std::optional<LanDirect::Accepted> LanDirect::acceptHandshake(const std::shared_ptr<ByteStream>& stream,
                                                              uint32_t firstLength) {
    auto refuse = [&stream](JSON::Value refusal) -> std::optional<Accepted> {
        writeFrame(*stream, false, refusal);
        stream->close();
        return std::nullopt;
    };
    auto drop = [&stream]() -> std::optional<Accepted> {
        stream->close();
        return std::nullopt;
    };
    const auto m1Bytes = readPayload(*stream, firstLength, handshakeReadMs.load());
    if (!m1Bytes) return drop();
    const auto offer = parseOffer(*m1Bytes);
    if (!offer) return refuse(JSON::Value::object({{"error", "bad"}}));
    const bool offersCred = offer->offersCred;
    const std::string& kid = offer->kid;
    const std::string& cid = offer->cid;
    const std::string& name = offer->name;

    if (!allowed()) return refuse(JSON::Value::object({{"error", "off"}}));
    std::string secret;  // the credential hex, or the connection code
    if (offersCred) {
        bool isRevoked = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            isRevoked = revoked.count(kid) > 0;
        }
        if (isRevoked) return refuse(JSON::Value::object({{"error", "revoked"}}));
        secret = credentialFor(kid, cid);
        if (secret.size() != 64) return refuse(JSON::Value::object({{"error", "nocred"}}));
    } else {
        if (const int64_t wait = lockSecondsLeft(); wait > 0) {
            return refuse(JSON::Value::object({{"error", "locked"}, {"wait", wait}}));
        }
        std::lock_guard<std::mutex> guard(lock);
        loadStore();
        secret = code;
    }

    const auto ecdh = Ecdh::create();
    const auto shared = ecdh ? ecdh->sharedKey(offer->pub) : std::nullopt;
    if (!shared) return refuse(JSON::Value::object({{"error", "bad"}}));

    const std::string hostLanId = ownId();
    JSON::Value m2 = JSON::Value::object({{"v", 1},
                                          {"id", hostLanId},
                                          {"name", prefixCharacters(host_.account()->deviceName(), 40)},
                                          {"pub", Hex::encodeData(ecdh->publicKey())},
                                          {"na", Hex::encodeData(Random::bytes(16))},
                                          {"auth", offersCred ? "cred" : "code"}});
    const int named = iterations.load();
    if (!offersCred) m2.set("iter", named);
    const Bytes m2Bytes = JSON::encode(m2);
    if (!writeFrame(*stream, false, m2)) return drop();

    // The proof key needs messages 1 and 2 and the secret only: it is derived while the controller
    // derives its own, so that the proof is answered when it arrives, not a whole derivation later.
    const Bytes transcript = transcriptHash(*m1Bytes, m2Bytes);
    Bytes proofKey;
    int64_t derivedMs = 0;
    if (offersCred) {
        proofKey = Hash::hmac(*Hex::decode(secret), transcript);
    } else {
        // One code derivation at a time: what a guesser can try is bounded by this host's pace.
        std::lock_guard<std::mutex> guard(kdfLock);
        // A controller that gave up while other derivations went first costs none.
        if (stream->peerClosed()) return drop();
        proofKey = deriveCodeKey(secret, transcript, uint32_t(named), derivedMs);
    }
    const Bytes base = baseMac(proofKey, *shared);

    // The controller's derivation began with ours and costs about as much on a machine like this
    // one: it gets as long again as ours took on top of the read's own wait.
    const auto m3Bytes = readFrame(*stream, handshakeReadMs.load() + derivedMs);
    if (!m3Bytes) return drop();
    // A controller that hung up after its proof has given up on this attempt and dials again with
    // the same proof: this one counts no wrong code and issues no credential nobody would hold.
    if (stream->peerClosed()) return drop();

    bool proven = false;
    bool remember = false;
    if (isObjectPayload(*m3Bytes)) {
        const JSON::Value m3 = objectOf(*m3Bytes);
        remember = JSON::bool_(m3, "remember", false);
        const auto mac = hexOfSize(m3, "mac", 32);
        proven = mac && constantTimeEqual(*mac, controllerProof(base, remember));
    }
    if (!proven) {
        if (offersCred) return refuse(JSON::Value::object({{"error", "nocred"}}));
        const auto* socket = dynamic_cast<const TcpSocket*>(stream.get());
        const int left = noteWrongCode(std::nullopt, socket ? socket->peer() : std::string());
        if (left > 0) return refuse(JSON::Value::object({{"error", "code"}, {"left", left}}));
        return refuse(JSON::Value::object({{"error", "locked"}, {"wait", kLockMs / 1000}}));
    }

    JSON::Value m4 = JSON::Value::object({{"mac", Hex::encodeData(Hash::hmacLabel(base, kHostLabel))}});
    std::string acceptedKid = kid;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (offersCred) {
            if (auto it = ephemeral.find(kid); it != ephemeral.end()) it->second.used = Clock::unixSeconds();
        } else {
            fails = 0;
        }
    }
    if (!offersCred) {
        acceptedKid = Hex::encodeData(Random::bytes(8));
        const Bytes credential = Random::bytes(32);
        rememberController(acceptedKid, Hex::encodeData(credential), cid, name, remember);
        m4.set("kid", acceptedKid);
        m4.set("cred", wrapCredential(base, acceptedKid, credential));
        m4.set("keep", remember);
    }
    if (!writeFrame(*stream, false, m4)) return drop();

    const std::string pairing = Hex::encodeData(Hash::hmacLabel(base, kPairLabel));
    const auto keys = Link::deriveSessionKeys(pairing, *shared, offer->sid);
    if (!keys) return drop();
    return Accepted{offer->sid, cid, name, offer->mode, acceptedKid, keys->controllerToAgent, keys->agentToController};
}

}  // namespace qxvell
