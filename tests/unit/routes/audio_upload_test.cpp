// Reading a transcription upload: the form chosen by the Content-Type, the multipart parts and
// their limits, the JSON form's "input_audio", each refusal with its status, code, message and
// param, and the measurement by a helper process holding the permit.
#include "routes/audio/audio_upload.hpp"

#include "base/base64.hpp"
#include "json/writer.hpp"
#include "rt/runtime.hpp"
#include "support/audio_fixtures.hpp"
#include "support/route_harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn::audio_upload {
namespace audio_upload_test {

// Feeds whole uploads to read_upload and compares a one-line text of the outcome with an expected
// string. read posts a body and prints the text fields as JSON, then the file's name, type and
// bytes, or hands a refusal to this function. part, file_part and form assemble bodies for the
// boundary in kType, while bad and kTooLarge spell refusals in the format printed here, so the two
// sides must change together. The last test leaves the reader and follows a semaphore's permit
// through measure_upload.
std::string describe(const errors::PublicError& e) {
    return std::to_string(e.status_code) + " " + e.code + " " + e.message + (e.param ? " param=" + *e.param : "");
}

// The outcome in one line: the fields, then the file's name, type and bytes; or the error.
std::string read(std::string content_type, std::string body) {
    http::Headers headers;
    if (!content_type.empty()) headers.append("content-type", std::move(content_type));
    auto request = test::post("/v1/audio/transcriptions", std::move(body), std::move(headers));
    rt::Runtime runtime(1, 1);
    auto got = runtime.block_on(read_upload(request));
    // Two results are nested here. A failure of the outer one is not a refusal by the reader; it
    // prints as "error", which matches no expected string, so the case fails.
    if (!got) return "error";
    if (!*got) return describe(got->error());
    const auto& u = (*got)->upload;
    // The size stands before the colon and at most 16 bytes follow, so RIFFdata prints as
    // 8:RIFFdata and an upload of 26 million bytes still gives a short line.
    return encode::compact_json((*got)->fields) + " " + u.filename + " " + u.content_type + " " +
           std::to_string(u.bytes.size()) + ":" + u.bytes.substr(0, 16);
}

const std::string kType = "multipart/form-data; boundary=B";

// extra_head follows the quoted name directly and must bring its own "; ". The empty line ends the
// part's headers, and the last line break belongs to the next delimiter, so a value of one letter
// arrives as one byte.
std::string part(std::string_view name, std::string_view value, std::string_view extra_head = "") {
    return "--B\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"" + std::string(extra_head) +
           "\r\n\r\n" + std::string(value) + "\r\n";
}
// type_line must end with its own line break, because the one written after it is the empty line
// that closes the headers. Passing "" for both head and type_line keeps that structure intact.
std::string file_part(std::string_view bytes = "RIFFdata", std::string_view head = "; filename=\"a.wav\"",
                      std::string_view type_line = "Content-Type: audio/wav\r\n") {
    return "--B\r\nContent-Disposition: form-data; name=\"file\"" + std::string(head) + "\r\n" +
           std::string(type_line) + "\r\n" + std::string(bytes) + "\r\n";
}
// Strings are joined as they come, so an entry may hold several parts, as thirty_two does, or a
// part written by hand.
std::string form(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out + "--B--\r\n";
}

std::string bad(std::string message, std::string param = "") {
    return "400 invalid_request " + message + (param.empty() ? "" : " param=" + param);
}
const std::string kTooLarge = "413 request_too_large Request body exceeds the gateway limit. Reduce the request size and resend.";

// Some cases hold two faults at once and so fix which check answers first. A repeated k0 after 32
// keys is refused for the number of keys, not as a repeat, and a repeated model field is reported
// before the missing file.
TEST(AudioUpload, MultipartForm) {
    struct Case {
        std::string name;
        std::string type;
        std::string body;
        // Empty means the fields are not spelled out and just the end of the line, the file, is
        // compared.
        std::string expected;
    };
    const std::string long_text(16'384, 't');
    std::string thirty_two;
    // k0 to k31 use up the 32 keys a form may carry, and the file part added after them does not
    // count as one. k32 is then the 33rd.
    for (int i = 0; i < 32; ++i) thirty_two += part("k" + std::to_string(i), "v");
    // The limit on file names counts characters, not bytes: 254 letters, one two-byte letter and a
    // dot make 256 characters in 257 bytes and pass. The content type of 129 is "audio/", 6
    // characters, plus 123. Names ending in [] collect a list, and the order of the two spellings
    // matters: t then t[] keeps "a" and drops the later value, while t[] then t is refused as a
    // repeat. A temperature is trimmed when it reads as a finite number and otherwise kept as
    // sent, spaces included.
    const std::vector<Case> cases = {
        {"fields in arrival order, then the file", kType,
         form({part("model", "whisper-1"), file_part(), part("language", "en")}),
         R"({"model":"whisper-1","language":"en"} a.wav audio/wav 8:RIFFdata)"},
        {"capital letters and a quoted boundary", "MULTIPART/FORM-DATA; boundary=\"B\"", form({file_part()}),
         "{} a.wav audio/wav 8:RIFFdata"},
        {"no file name, no content type", kType, form({file_part("x", "", "")}),
         "{} audio application/octet-stream 1:x"},
        {"a content type that is no media type", kType, form({file_part("x", "", "Content-Type: wav\r\n")}),
         "{} audio application/octet-stream 1:x"},
        {"a file name of 256 characters", kType,
         form({file_part("x", "; filename=\"" + std::string(254, 'a') + "\xc3\xa9.\"")}),
         "{} " + std::string(254, 'a') + "\xc3\xa9. audio/wav 1:x"},
        {"a file name of 257 characters", kType, form({file_part("x", "; filename=\"" + std::string(257, 'a') + "\"")}),
         bad("The file part's filename must be at most 256 characters and its content type at most 128.", "file")},
        {"a content type of 129 characters", kType,
         form({file_part("x", "", "Content-Type: audio/" + std::string(123, 'x') + "\r\n")}),
         bad("The file part's filename must be at most 256 characters and its content type at most 128.", "file")},
        {"a text field of 16,384 bytes", kType, form({part("prompt", long_text), file_part()}),
         R"({"prompt":")" + long_text + R"("} a.wav audio/wav 8:RIFFdata)"},
        {"a text field of 16,385 bytes", kType, form({part("prompt", long_text + "t"), file_part()}),
         bad("The prompt field is longer than 16384 bytes.", "prompt")},
        {"an array field too long names its full name", kType, form({part("tags[][]", long_text + "t")}),
         bad("The tags[][] field is longer than 16384 bytes.", "tags")},
        {"an array field of two values", kType,
         form({part("timestamp_granularities[]", "word"), part("timestamp_granularities[]", "segment"), file_part()}),
         R"({"timestamp_granularities":["word","segment"]} a.wav audio/wav 8:RIFFdata)"},
        {"the same value twice", kType, form({part("t[]", "word"), part("t[]", "word"), file_part()}),
         bad("t takes at most 2 distinct values.", "t")},
        {"a third value", kType, form({part("t[]", "a"), part("t[]", "b"), part("t[]", "c"), file_part()}),
         bad("t takes at most 2 distinct values.", "t")},
        {"a plain field then its array form", kType, form({part("t", "a"), part("t[]", "b"), file_part()}),
         R"({"t":"a"} a.wav audio/wav 8:RIFFdata)"},
        {"an array field then its plain form", kType, form({part("t[]", "a"), part("t", "b"), file_part()}),
         bad("The t field appears more than once.", "t")},
        {"a plain field twice", kType, form({part("model", "a"), part("model", "b"), file_part()}),
         bad("The model field appears more than once.", "model")},
        {"32 keys", kType, form({thirty_two, file_part()}), ""},
        {"a 33rd key", kType, form({thirty_two, part("k32", "v")}), bad("The upload carries too many form fields.")},
        {"a repeated key at 32 keys is too many", kType, form({thirty_two, part("k0", "v")}),
         bad("The upload carries too many form fields.")},
        {"temperature as a number", kType, form({part("temperature", " 0.2\t"), file_part()}),
         R"({"temperature":0.2} a.wav audio/wav 8:RIFFdata)"},
        {"temperature that is not a number", kType, form({part("temperature", " warm "), file_part()}),
         R"({"temperature":" warm "} a.wav audio/wav 8:RIFFdata)"},
        {"temperature that is infinite", kType, form({part("temperature", "inf"), file_part()}),
         R"({"temperature":"inf"} a.wav audio/wav 8:RIFFdata)"},
        {"a field that is not UTF-8", kType, form({part("model", "\xff")}), bad("A multipart text field is not UTF-8.")},
        {"a part without a name is a field named empty", kType,
         form({"--B\r\n\r\nv\r\n", file_part()}), R"({"":"v"} a.wav audio/wav 8:RIFFdata)"},
        {"a file part named otherwise is a text field", kType, form({part("audio", "x", "; filename=\"a.wav\""), file_part()}),
         R"({"audio":"x"} a.wav audio/wav 8:RIFFdata)"},
        {"two file parts", kType, form({file_part(), file_part()}), bad("The upload must carry exactly one file part.", "file")},
        {"fields only", kType, form({part("model", "a")}), bad("The upload must carry a multipart part named file.")},
        {"a later error comes before the missing file", kType, form({part("model", "a"), part("model", "b")}),
         bad("The model field appears more than once.", "model")},
        {"no boundary", "multipart/form-data", form({file_part()}), bad("The multipart upload is malformed.")},
        {"a truncated body", kType, "--B\r\nContent-Disposition: form-data; name=\"model\"\r\n",
         bad("The multipart upload is malformed or truncated.")},
        {"a truncated file", kType, "--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nRIFF",
         bad("The multipart file part is malformed or truncated.")},
        {"a truncated field", kType, "--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhis",
         bad("A multipart text field is malformed.")},
    };
    for (const auto& c : cases) {
        const std::string got = read(c.type, c.body);
        if (c.expected.empty()) {
            EXPECT_TRUE(got.ends_with("a.wav audio/wav 8:RIFFdata")) << c.name << ": " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.name;
        }
    }
}

// The audio has a limit of its own inside the larger one for the body. Delimiters and part headers
// come on top of the audio bytes and the request still passes, so kBodyLimit has to stay above
// kAudioLimit by at least that much.
TEST(AudioUpload, MultipartSizeLimits) {
    // The audio: exactly 26,214,400 bytes pass, one more is 413.
    const std::string audio(kAudioLimit, 'a');
    EXPECT_EQ(read(kType, form({file_part(audio)})), "{} a.wav audio/wav 26214400:aaaaaaaaaaaaaaaa");
    EXPECT_EQ(read(kType, form({file_part(audio + "a")})), kTooLarge);
    // A body declared over the route's limit is 413 before it is read. (A multipart body that
    // passes it as it arrives is the reader's test.)
    EXPECT_EQ(read(kType, form({file_part(std::string(kBodyLimit, 'b'))})), kTooLarge);
}

// The audio limit applies to the decoded bytes. 26,214,400 and 26,214,401 bytes both encode to
// 34,952,536 Base64 characters, as each needs 8,738,134 groups of four, so the first two bodies
// differ in padding but not in length. kBodyLimit must leave room for that encoded size.
TEST(AudioUpload, JsonSizeLimits) {
    const std::string audio(kAudioLimit, 'a');
    EXPECT_EQ(read("application/json", R"({"input_audio":{"data":")" + base64::encode(audio) + R"("}})"),
              "{} audio.wav audio/wav 26214400:aaaaaaaaaaaaaaaa");
    EXPECT_EQ(read("application/json", R"({"input_audio":{"data":")" + base64::encode(audio + "a") + R"("}})"),
              kTooLarge);
    // A body of spaces is not JSON either, so the 413 shows that the size is judged before the
    // JSON is.
    EXPECT_EQ(read("application/json", std::string(kBodyLimit + 1, ' ')), kTooLarge);
}

// The order of the checks is part of what is tested. source_url is refused by its mere presence,
// even as null, ahead of the bad Base64 beside it; a member other than data and format is named
// before the Base64 is judged; and bad Base64 is reported before an unknown format.
TEST(AudioUpload, JsonForm) {
    struct Case {
        std::string name;
        std::string type;
        std::string body;
        std::string expected;
    };
    // UklGRg== decodes to the four bytes RIFF. The format picks both the file name and the type:
    // MP3 in capitals gives audio.mp3 and audio/mpeg. A missing format means wav, while a null one
    // is refused. input_audio leaves the fields by having the last member moved into its slot, so
    // input_audio, model, language becomes language, model; a removal that kept the order would
    // change this result.
    const std::vector<Case> cases = {
        {"members around input_audio", "application/json",
         R"({"model":"m","input_audio":{"data":"UklGRg==","format":"MP3"},"language":"en"})",
         R"({"model":"m","language":"en"} audio.mp3 audio/mpeg 4:RIFF)"},
        {"input_audio first: the last member takes its place", "application/json",
         R"({"input_audio":{"data":"UklGRg=="},"model":"m","language":"en"})",
         R"({"language":"en","model":"m"} audio.wav audio/wav 4:RIFF)"},
        {"any content type but multipart", "application/x-www-form-urlencoded",
         R"({"input_audio":{"data":"UklGRg==","format":"opus"}})", "{} audio.opus audio/ogg 4:RIFF"},
        {"no content type", "", R"({"input_audio":{"format":"m4a","data":""}})", "{} audio.m4a audio/mp4 0:"},
        {"a content type that is not visible ASCII", "multipart/form-data; boundary=\x01",
         R"({"input_audio":{"data":"","format":"webm"}})", "{} audio.webm audio/webm 0:"},
        {"not JSON", "application/json", R"({"input_audio":)",
         "400 invalid_json Request body must contain valid JSON. Re-encode the payload and resend."},
        {"not an object", "application/json", "[]",
         "400 invalid_json Request body must contain valid JSON. Re-encode the payload and resend."},
        {"source_url", "application/json", R"({"source_url":null,"input_audio":{"data":"x"}})",
         "400 unsupported_parameter source_url is not supported. Upload the audio as a multipart file or as input_audio base64."},
        {"no input_audio", "application/json", R"({"model":"m"})",
         bad("The upload must carry a multipart file part or an input_audio object.")},
        {"input_audio not an object", "application/json", R"({"input_audio":"UklGRg=="})",
         bad("The upload must carry a multipart file part or an input_audio object.")},
        {"a foreign member before bad Base64", "application/json", R"({"input_audio":{"data":"*","url":"u"}})",
         bad("input_audio.url is not supported; input_audio takes data and format.", "input_audio.url")},
        {"no data", "application/json", R"({"input_audio":{"format":"wav"}})", bad("input_audio.data must be base64 audio.")},
        {"data a number", "application/json", R"({"input_audio":{"data":5}})", bad("input_audio.data must be base64 audio.")},
        {"Base64 before the format", "application/json", R"({"input_audio":{"data":"UklGRg","format":"aiff"}})",
         bad("input_audio.data is not valid base64.")},
        {"Base64 with a line break", "application/json", R"({"input_audio":{"data":"UklG\nRg=="}})",
         bad("input_audio.data is not valid base64.")},
        {"a format outside the table", "application/json", R"({"input_audio":{"data":"","format":"aiff"}})",
         bad("input_audio.format must be one of flac, m4a, mp3, mp4, mpeg, ogg, opus, wav, or webm.", "input_audio.format")},
        {"a null format", "application/json", R"({"input_audio":{"data":"","format":null}})",
         bad("input_audio.format must be one of flac, m4a, mp3, mp4, mpeg, ogg, opus, wav, or webm.", "input_audio.format")},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.type, c.body), c.expected) << c.name;
}

// Follows one permit through measure_upload: it is moved in and comes back in the result still
// held, so the caller decides when to release it.
TEST(AudioUpload, MeasuredByAHelperWithThePermit) {
    rt::Runtime runtime(1, 1);
    auto helpers = std::make_shared<audio_measure::Helpers>(QVN_AUDIO_HELPER);
    // With a single permit, try_acquire tells where it is: failure means that it is still held
    // somewhere.
    auto semaphore = std::make_shared<rt::Semaphore>(1);
    auto permit = semaphore->try_acquire();
    ASSERT_TRUE(permit.has_value());
    // 24,000 samples at 16,000 per second, on one channel, last 1.5 seconds, the 1500 milliseconds
    // expected below.
    AudioUpload upload{test::audio::wav_by_hand(16000, 1, 24000), "talk.WAV", "audio/wav"};
    auto measured = runtime.block_on(measure_upload(runtime.blocking(), helpers, upload, std::move(*permit), rt::Instant::max()));
    ASSERT_TRUE(measured.has_value());
    EXPECT_EQ(measured->duration_milli, 1500u);
    // The permit came back held.
    EXPECT_FALSE(semaphore->try_acquire().has_value());
    // Assigning an empty permit releases the one held. The next line then succeeds, and the permit
    // it takes is a temporary released again at once, which the later acquire needs.
    measured->permit = rt::Permit();
    EXPECT_TRUE(semaphore->try_acquire().has_value());

    // The helper can run and still find no duration: duration_milli stays empty with unavailable
    // false, unlike the last case, where nothing could be measured.
    AudioUpload noise{"not audio at all", "x.mp3", "audio/mpeg"};
    auto none = runtime.block_on(measure_upload(runtime.blocking(), helpers, noise, rt::Permit(), rt::Instant::max()));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->duration_milli);
    EXPECT_FALSE(none->unavailable);

    // Without helpers nothing is measured, and the permit still comes back.
    auto kept = semaphore->try_acquire();
    ASSERT_TRUE(kept.has_value());
    auto unavailable = runtime.block_on(measure_upload(runtime.blocking(), nullptr, upload, std::move(*kept), rt::Instant::max()));
    ASSERT_TRUE(unavailable.has_value());
    EXPECT_TRUE(unavailable->unavailable);
    // kept was moved away, so the permit that blocks this acquire lives in the result.
    EXPECT_FALSE(semaphore->try_acquire().has_value());
}

}  // namespace
}  // namespace qvn::audio_upload
