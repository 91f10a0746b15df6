// The official OpenAI SDK for Node.js as a client of the gateway's Chat Completions route: a raw
// stream, the SDK's own accumulation of a stream, and a non-streamed answer. Input (argv[2]):
// JSON {"base": url}. Output: one JSON object describing what the SDK made of each answer.
import OpenAI from "openai";

const { base } = JSON.parse(process.argv[2]);
const client = new OpenAI({ apiKey: "client-key", baseURL: `${base}/v1`, maxRetries: 0 });
const request = { model: "test-alias", messages: [{ role: "user", content: "hi" }] };
const usage = (u) => (u ? { prompt: u.prompt_tokens, completion: u.completion_tokens, total: u.total_tokens } : null);

const raw = await client.chat.completions.create({ ...request, stream: true, stream_options: { include_usage: true } });
const chunks = [];
for await (const chunk of raw) chunks.push(chunk);
const runner = client.chat.completions.stream({ ...request, stream_options: { include_usage: true } });
const streamed = await runner.finalChatCompletion();
const whole = await client.chat.completions.create(request);

const summary = (completion) => ({
  id: completion.id,
  model: completion.model,
  content: completion.choices[0].message.content,
  finish_reason: completion.choices[0].finish_reason,
  usage: usage(completion.usage),
});
console.log(
  JSON.stringify({
    raw: {
      objects: [...new Set(chunks.map((c) => c.object))],
      text: chunks.map((c) => c.choices[0]?.delta?.content ?? "").join(""),
      usage: usage(chunks.at(-1).usage),
    },
    streamed: summary(streamed),
    whole: summary(whole),
  }),
);
