// The official OpenAI SDK for Node.js as a client of the gateway's audio routes:
// audio.transcriptions.create with a WAV file (multipart upload) and audio.speech.create (the
// answer read as bytes). Input (argv[2]): JSON {"base": url, "cases": {"wav": Base64 bytes}}.
// Output: one JSON object describing what the SDK made of each answer.
import "./file_global.mjs";
import OpenAI, { toFile } from "openai";

const { base, cases } = JSON.parse(process.argv[2]);
const client = new OpenAI({ apiKey: "client-key", baseURL: `${base}/v1`, maxRetries: 0 });

const file = await toFile(Buffer.from(cases.wav, "base64"), "clip.wav", { type: "audio/wav" });
const transcription = await client.audio.transcriptions.create({ model: "audio-alias", file });
const speech = await client.audio.speech.create({ model: "speech-alias", input: "hello", voice: "alloy" });
const audio = Buffer.from(await speech.arrayBuffer());

console.log(
  JSON.stringify({
    transcription,
    speech: { content_type: speech.headers.get("content-type"), bytes: audio.toString("base64") },
  }),
);
