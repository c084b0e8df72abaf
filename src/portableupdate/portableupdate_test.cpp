#include "portableupdate/portableupdate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "pki/ed25519.h"
#include "pki/pem.h"

namespace zelkaro::portableupdate {
namespace {

using namespace std::string_literals;

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A record of the first form: nothing beyond the executable's identity.
Release FirstForm() {
  Release r;
  r.Version = "1.4.2";
  r.Platform = "windows";
  r.Architecture = "amd64";
  r.Filename = "Brackwell-Pellory-1.4.2-windows-amd64.exe";
  r.Size = 1234;
  r.SHA256 = kDigest;
  r.SignatureBase64 = "c2ln";
  return r;
}

// The same executable described by a record of the second form.
Release SecondForm() {
  Release r = FirstForm();
  r.Schema = 1;
  r.Product = "Pellory";
  r.Channel = "stable";
  r.SourceCommit = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  r.MinimumVersion = "0.0.0";
  return r;
}

class SignedRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = pki::PrivateKey::GenerateEd25519();
    ASSERT_TRUE(key.ok()) << key.error().Text();
    key_ = std::move(*key);
    auto raw = pki::Ed25519PublicKey(key_);
    ASSERT_TRUE(raw.ok());
    raw_public_ = *raw;
    auto pem = pki::Ed25519PublicKeyPem(raw_public_);
    ASSERT_TRUE(pem.ok());
    public_pem_ = *pem;
  }

  Release Signed(Release r) {
    auto sig = pki::Ed25519Sign(key_, Canonical(r));
    EXPECT_TRUE(sig.ok());
    r.SignatureBase64 = sig.ok() ? base::Base64Encode(*sig) : "";
    return r;
  }

  pki::PrivateKey key_;
  std::string raw_public_;
  std::string public_pem_;
};

TEST(VersionTest, Rule) {
  struct Case {
    const char* version;
    bool valid;
  } cases[] = {
      {"1.2.3", true},        {"0.0.0", true},       {"10.20.30", true},
      {"1.2.3.4", true},      {"1.2.3-rc.1", true},  {"1.2.3-rc-1.x", true},
      {"1.2.3-0", true},      {"01.2.3", false},     {"1.02.3", false},
      {"1.2.03", false},      {"1.2", false},        {"1.2.3.0", false},
      {"1.2.3.04", false},    {"1.2.3.4.5", false},  {"1.2.3-", false},
      {"1.2.3-rc..1", false}, {"1.2.3-rc_1", false}, {"1.2.3+build", false},
      {"v1.2.3", false},      {" 1.2.3", false},  // callers trim
      {"1.2.3\n", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidVersion(c.version), c.valid) << c.version;
  // A long pre-release suffix is refused by length, without a deep match.
  EXPECT_TRUE(ValidVersion("1.2.3-" + std::string(249, 'a')));
  EXPECT_FALSE(ValidVersion("1.2.3-" + std::string(250, 'a')));
  EXPECT_FALSE(ValidVersion("1.2.3-" + std::string(100000, 'a')));
}

TEST(TargetTest, Tokens) {
  struct Case {
    std::string platform, architecture;
    bool valid;
  } cases[] = {
      {"windows", "amd64", true},
      {"linux", "arm64", true},
      {"0", "x86_64", true},
      {"a" + std::string(31, '-'), "amd64", true},
      {"a" + std::string(32, 'b'), "amd64", false},
      {"Windows", "amd64", false},
      {"windows", "AMD64", false},
      {"-windows", "amd64", false},
      {".windows", "amd64", false},
      {"", "amd64", false},
      {"windows", "", false},
      {"win dows", "amd64", false},
      {"win/dows", "amd64", false},
      {"windows\n", "amd64", false},
  };
  for (const auto& c : cases) {
    auto st = ValidateTarget(c.platform, c.architecture);
    EXPECT_EQ(st.ok(), c.valid) << c.platform << "/" << c.architecture;
    if (!st.ok()) {
      EXPECT_EQ(st.error().Text(), "invalid Pellory release target");
    }
  }
}

TEST(ExpectedFilenameTest, WindowsGetsExe) {
  EXPECT_EQ(ExpectedFilenameFor("1.4.2", "windows", "amd64"),
            "Brackwell-Pellory-1.4.2-windows-amd64.exe");
  EXPECT_EQ(ExpectedFilenameFor("1.4.2-rc.1", "linux", "amd64"),
            "Brackwell-Pellory-1.4.2-rc.1-linux-amd64");
}

TEST(ValidateTest, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Release&)> mutate;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"valid", [](Release&) {}, nullptr},
      {"version with blanks around it", [](Release& r) { r.Version = " 1.4.2\t"; }, nullptr},
      {"upper-case digest", [](Release& r) { r.SHA256 = base::ToUpper(kDigest); }, nullptr},
      {"digest with blanks around it", [](Release& r) { r.SHA256 = " " + kDigest + "\n"; },
       nullptr},
      {"largest size", [](Release& r) { r.Size = 536870912; }, nullptr},
      {"linux file name without .exe",
       [](Release& r) {
         r.Platform = "linux";
         r.Filename = "Brackwell-Pellory-1.4.2-linux-amd64";
       },
       nullptr},
      {"bad version", [](Release& r) { r.Version = "1.4"; }, "invalid Pellory release identity"},
      {"bad platform", [](Release& r) { r.Platform = "Windows"; },
       "invalid Pellory release identity"},
      {"bad architecture", [](Release& r) { r.Architecture = ""; },
       "invalid Pellory release identity"},
      {"file name differing in case",
       [](Release& r) { r.Filename = "brackwell-pellory-1.4.2-windows-amd64.exe"; },
       "invalid Pellory release identity"},
      {"file name of another version",
       [](Release& r) { r.Filename = "Brackwell-Pellory-1.4.3-windows-amd64.exe"; },
       "invalid Pellory release identity"},
      {"file name with blanks", [](Release& r) { r.Filename += " "; },
       "invalid Pellory release identity"},
      {"file name without .exe",
       [](Release& r) { r.Filename = "Brackwell-Pellory-1.4.2-windows-amd64"; },
       "invalid Pellory release identity"},
      {"identity before size",
       [](Release& r) {
         r.Version = "x";
         r.Size = 0;
       },
       "invalid Pellory release identity"},
      {"zero size", [](Release& r) { r.Size = 0; }, "invalid Pellory release size or digest"},
      {"negative size", [](Release& r) { r.Size = -1; }, "invalid Pellory release size or digest"},
      {"size over the limit", [](Release& r) { r.Size = 536870913; },
       "invalid Pellory release size or digest"},
      {"short digest", [](Release& r) { r.SHA256.pop_back(); },
       "invalid Pellory release size or digest"},
      {"long digest", [](Release& r) { r.SHA256 += "0"; },
       "invalid Pellory release size or digest"},
      {"digest that is not hexadecimal", [](Release& r) { r.SHA256[5] = 'g'; },
       "invalid Pellory release verification metadata"},
      {"digest check before the signature",
       [](Release& r) {
         r.SHA256[5] = 'g';
         r.SignatureBase64.clear();
       },
       "invalid Pellory release verification metadata"},
      {"no signature", [](Release& r) { r.SignatureBase64.clear(); },
       "Pellory release signature is required"},
  };
  for (const auto& c : cases) {
    for (Release r : {FirstForm(), SecondForm()}) {
      c.mutate(r);
      auto st = r.Validate();
      if (c.error == nullptr) {
        EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
      } else {
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error().Text(), c.error) << c.name;
        EXPECT_TRUE(st.error().Is(base::ErrorKind::kInvalidInput)) << c.name;
      }
    }
  }
}

TEST(CanonicalTest, Forms) {
  Release first = FirstForm();
  first.Version = " 1.4.2 ";
  first.SHA256 = " " + kDigest;
  first.DownloadURL = "/v1/releases/pellory/windows-amd64/" + first.Filename;
  first.SignatureURL = first.DownloadURL + ".signature.json";
  EXPECT_EQ(Canonical(first),
            "pellory-release-v1\0"
            "1.4.2\0"
            "windows\0"
            "amd64\0"
            "Brackwell-Pellory-1.4.2-windows-amd64.exe\0"
            "1234\0"
            "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"s);

  Release second = SecondForm();
  second.Product = " Pellory ";
  second.Channel = "stable\n";
  second.MinimumVersion = " 1.0.0";
  second.SourceCommit = " ABCDEF0123456789ABCDEF0123456789ABCDEF01 ";
  second.CandidateValidationFailureIDs = {"vf_one", "vf_two"};
  EXPECT_EQ(Canonical(second),
            "pellory-release-v2\0"
            "1\0"
            "Pellory\0"
            "stable\0"
            "1.4.2\0"
            "abcdef0123456789abcdef0123456789abcdef01\0"
            "1.0.0\0"
            "windows\0"
            "amd64\0"
            "Brackwell-Pellory-1.4.2-windows-amd64.exe\0"
            "1234\0"
            "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\0"
            "vf_one\x1fvf_two"s);

  // Any one of the second form's extra fields selects it; no failure ids is an empty last field.
  struct Case {
    const char* name;
    std::function<void(Release&)> add;
  } cases[] = {
      {"schema", [](Release& r) { r.Schema = 1; }},
      {"product", [](Release& r) { r.Product = "Pellory"; }},
      {"channel", [](Release& r) { r.Channel = "stable"; }},
      {"channel of blanks", [](Release& r) { r.Channel = " "; }},
      {"source commit", [](Release& r) { r.SourceCommit = "ab"; }},
      {"minimum version", [](Release& r) { r.MinimumVersion = "1.0.0"; }},
      {"failure ids", [](Release& r) { r.CandidateValidationFailureIDs = {""}; }},
  };
  for (const auto& c : cases) {
    Release r = FirstForm();
    c.add(r);
    std::string canonical = Canonical(r);
    EXPECT_EQ(canonical.rfind("pellory-release-v2\0"s, 0), 0u) << c.name;
    EXPECT_EQ(std::count(canonical.begin(), canonical.end(), '\0'), 12) << c.name;
    EXPECT_EQ(canonical.back(), '\0') << c.name;  // the empty failure-id field
  }
  const std::string first_form = Canonical(FirstForm());
  EXPECT_EQ(std::count(first_form.begin(), first_form.end(), '\0'), 6);
}

TEST_F(SignedRecordTest, VerifiesBothForms) {
  for (const Release& r : {Signed(FirstForm()), Signed(SecondForm())}) {
    auto st = VerifyRecord(r, public_pem_);
    EXPECT_TRUE(st.ok()) << st.error().Text();
  }
}

TEST_F(SignedRecordTest, AddingAChannelSwitchesToTheSecondForm) {
  Release r = Signed(FirstForm());
  ASSERT_TRUE(VerifyRecord(r, public_pem_).ok());
  r.Channel = "stable";
  auto st = VerifyRecord(r, public_pem_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "Pellory release signature rejected");
  // Signed over the second form, the same record verifies.
  EXPECT_TRUE(VerifyRecord(Signed(r), public_pem_).ok());
}

TEST_F(SignedRecordTest, EverySignedFieldIsCovered) {
  struct Case {
    const char* name;
    std::function<void(Release&)> change;
  } cases[] = {
      {"schema", [](Release& r) { r.Schema = 2; }},
      {"product", [](Release& r) { r.Product[0] = 'Q'; }},
      {"channel", [](Release& r) { r.Channel[0] = 'S'; }},
      {"source commit", [](Release& r) { r.SourceCommit[39] = '2'; }},
      {"minimum version", [](Release& r) { r.MinimumVersion = "0.0.1"; }},
      {"size", [](Release& r) { r.Size = 1235; }},
      {"digest", [](Release& r) { r.SHA256[63] = 'e'; }},
      {"failure id added", [](Release& r) { r.CandidateValidationFailureIDs = {"vf_a"}; }},
      {"version, file name with it",
       [](Release& r) {
         r.Version = "1.4.3";
         r.Filename = "Brackwell-Pellory-1.4.3-windows-amd64.exe";
       }},
      {"architecture, file name with it",
       [](Release& r) {
         r.Architecture = "arm64";
         r.Filename = "Brackwell-Pellory-1.4.2-windows-arm64.exe";
       }},
      {"platform, file name with it",
       [](Release& r) {
         r.Platform = "linux";
         r.Filename = "Brackwell-Pellory-1.4.2-linux-amd64";
       }},
  };
  for (const auto& c : cases) {
    Release r = Signed(SecondForm());
    c.change(r);
    ASSERT_TRUE(r.Validate().ok()) << c.name;
    auto st = VerifyRecord(r, public_pem_);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text(), "Pellory release signature rejected") << c.name;
  }

  // What the signature does not cover, and what it covers only trimmed or without case.
  Release r = Signed(SecondForm());
  r.DownloadURL = "/elsewhere";
  r.SignatureURL = "/elsewhere.signature.json";
  r.SHA256 = base::ToUpper(r.SHA256) + " ";
  r.SourceCommit = base::ToLower(r.SourceCommit);
  r.Channel = " stable ";
  EXPECT_TRUE(VerifyRecord(r, public_pem_).ok());
}

TEST_F(SignedRecordTest, RejectsBadSignaturesAndKeys) {
  const Release good = Signed(FirstForm());
  auto sig = base::Base64Decode(good.SignatureBase64);
  ASSERT_TRUE(sig.ok());
  std::string flipped = *sig;
  flipped[0] ^= 1;

  auto other = pki::PrivateKey::GenerateEd25519();
  ASSERT_TRUE(other.ok());
  auto other_raw = pki::Ed25519PublicKey(*other);
  ASSERT_TRUE(other_raw.ok());
  auto other_pem = pki::Ed25519PublicKeyPem(*other_raw);
  ASSERT_TRUE(other_pem.ok());
  // The same key as a SubjectPublicKeyInfo: 44 bytes of DER.
  std::string der = *base::HexDecode("302a300506032b6570032100") + raw_public_;
  ASSERT_EQ(der.size(), 44u);

  struct Case {
    const char* name;
    std::string signature;
    std::string key;
    const char* error;
  } cases[] = {
      {"flipped bit", base::Base64Encode(flipped), public_pem_,
       "Pellory release signature rejected"},
      {"short signature", base::Base64Encode(sig->substr(0, 63)), public_pem_,
       "Pellory release signature rejected"},
      {"long signature", base::Base64Encode(*sig + "x"), public_pem_,
       "Pellory release signature rejected"},
      {"not Base64", "!" + good.SignatureBase64.substr(1), public_pem_,
       "Pellory release signature rejected"},
      {"untrimmed Base64", good.SignatureBase64 + " ", public_pem_,
       "Pellory release signature rejected"},
      {"Base64 without padding", base::Base64RawEncode(*sig), public_pem_,
       "Pellory release signature rejected"},
      {"another key", good.SignatureBase64, *other_pem, "Pellory release signature rejected"},
      {"DER key", good.SignatureBase64, pki::EncodePem("PUBLIC KEY", der),
       "invalid Pellory release public key"},
      {"no PEM block", good.SignatureBase64, raw_public_, "invalid Pellory release public key"},
      {"empty key", good.SignatureBase64, "", "invalid Pellory release public key"},
  };
  for (const auto& c : cases) {
    Release r = good;
    r.SignatureBase64 = c.signature;
    auto st = VerifyRecord(r, c.key);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text(), c.error) << c.name;
  }

  // Validation comes first, whatever the key.
  Release unsigned_record = good;
  unsigned_record.SignatureBase64.clear();
  auto st = VerifyRecord(unsigned_record, "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "Pellory release signature is required");
  // The key block need not be the first text of the file.
  EXPECT_TRUE(VerifyRecord(good, "comment line\n" + public_pem_).ok());
}

TEST(RecordJsonTest, OmitsEmptyOptionalKeys) {
  EXPECT_EQ(base::json::Marshal(Release{}),
            R"({"version":"","platform":"","architecture":"","filename":"","size":0,)"
            R"("sha256":"","signature_base64":""})");
  Release r = SecondForm();
  r.DownloadURL = "/d";
  r.SignatureURL = "/s";
  r.CandidateValidationFailureIDs = {"vf_1"};
  EXPECT_EQ(base::json::Marshal(r),
            R"({"schema":1,"product":"Pellory","channel":"stable","version":"1.4.2",)"
            R"("source_commit":"ABCDEF0123456789ABCDEF0123456789ABCDEF01",)"
            R"("minimum_version":"0.0.0","platform":"windows","architecture":"amd64",)"
            R"("filename":"Brackwell-Pellory-1.4.2-windows-amd64.exe","size":1234,)"
            R"("sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
            R"("signature_base64":"c2ln","download_url":"/d","signature_url":"/s",)"
            R"("candidate_validation_failure_ids":["vf_1"]})");
  auto back = DecodeRecord(base::json::Marshal(r));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(base::json::Marshal(*back), base::json::Marshal(r));
  EXPECT_EQ(Canonical(*back), Canonical(r));
}

TEST(RecordJsonTest, Decode) {
  auto r = DecodeRecord(R"({"VERSION":"1.4.2","Size":7,"extra":{"x":[1]}})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Version, "1.4.2");
  EXPECT_EQ(r->Size, 7);

  struct Case {
    const char* name;
    std::string bytes;
    base::ErrorKind kind;
  } cases[] = {
      {"not JSON", "{", base::ErrorKind::kInvalidInput},
      {"not an object", "[]", base::ErrorKind::kInvalidInput},
      {"size as text", R"({"size":"7"})", base::ErrorKind::kInvalidInput},
      {"fractional size", R"({"size":7.5})", base::ErrorKind::kInvalidInput},
      {"failure ids not a list", R"({"candidate_validation_failure_ids":"a"})",
       base::ErrorKind::kInvalidInput},
      {"over the size limit", "{" + std::string(kMaxRecordSize, ' ') + "}",
       base::ErrorKind::kTooLarge},
  };
  for (const auto& c : cases) {
    auto d = DecodeRecord(c.bytes);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_TRUE(d.error().Is(c.kind)) << c.name << ": " << d.error().Text();
  }
  // At the limit it is read.
  EXPECT_TRUE(DecodeRecord("{" + std::string(kMaxRecordSize - 2, ' ') + "}").ok());
}

TEST(BuiltInKeyTest, IsARawEd25519PublicKeyBlock) {
  EXPECT_EQ(kPelloryUpdatePublicKey.size(), 97u);
  EXPECT_EQ(kPelloryUpdatePublicKey.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(kPelloryUpdatePublicKey.back(), '\n');
  auto raw = pki::Ed25519PublicKeyFromPem(kPelloryUpdatePublicKey);
  ASSERT_TRUE(raw.ok()) << raw.error().Text();
  EXPECT_EQ(raw->size(), 32u);
}

}  // namespace
}  // namespace zelkaro::portableupdate
