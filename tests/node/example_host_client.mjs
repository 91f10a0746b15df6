// The official OpenAI SDK for Node.js against examples/host.py: one streamed and one
// non-streamed Chat completion. Input (argv[2]): JSON {"base": url, "cases": {"key": gateway key,
// "model": model, "text": user message}}. Output: what the SDK made of each answer.
import OpenAI from "openai";

const { base, cases: { key, model, text } } = JSON.parse(process.argv[2]);
const client = new OpenAI({ apiKey: key, baseURL: `${base}/v1`, maxRetries: 0 });
const request = { model, messages: [{ role: "user", content: text }] };

const stream = await client.chat.completions.create({ ...request, stream: true, stream_options: { include_usage: true } });
const chunks = [];
for await (const chunk of stream) chunks.push(chunk);
const whole = await client.chat.completions.create(request);

console.log(
  JSON.stringify({
    streamed: {
      objects: [...new Set(chunks.map((c) => c.object))],
      text: chunks.map((c) => c.choices[0]?.delta?.content ?? "").join(""),
      finish_reason: chunks.map((c) => c.choices[0]?.finish_reason).find((f) => f) ?? null,
      usage: chunks.at(-1).usage ?? null,
    },
    whole: {
      object: whole.object,
      model: whole.model,
      text: whole.choices[0].message.content,
      finish_reason: whole.choices[0].finish_reason,
      usage: whole.usage,
    },
  }),
);
