// The official OpenAI SDK for Node.js as a client of the gateway's batch and file routes:
// files.create (a multipart upload), batches.create and batches.retrieve. Input (argv[2]): JSON
// {"base": url}. Output: one JSON object describing what the SDK made of each answer.
import "./file_global.mjs";
import OpenAI, { toFile } from "openai";

const { base } = JSON.parse(process.argv[2]);
const client = new OpenAI({ apiKey: "client-key", baseURL: `${base}/v1`, maxRetries: 0 });

const lines = '{"custom_id":"r1"}\n'.repeat(2);
const file = await client.files.create({
  file: await toFile(Buffer.from(lines), "input.jsonl"),
  purpose: "batch",
});
const created = await client.batches.create({
  input_file_id: file.id,
  endpoint: "/v1/chat/completions",
  completion_window: "24h",
  metadata: { run: "7" },
});
const retrieved = await client.batches.retrieve(created.id);

console.log(
  JSON.stringify({
    file: { id: file.id, bytes: file.bytes, filename: file.filename, purpose: file.purpose },
    created: { id: created.id, status: created.status },
    retrieved: { id: retrieved.id, status: retrieved.status },
  }),
);
