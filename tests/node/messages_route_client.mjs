// The official Anthropic SDK for Node.js as a client of the gateway's Messages route: a raw
// stream, the SDK's own accumulation of a stream, a non-streamed answer, and an error answer.
// Input (argv[2]): JSON {"base": url, "cases": ["answers" | "error"]}. Output: one JSON object
// describing what the SDK made of each.
import Anthropic from "@anthropic-ai/sdk";

const { base, cases } = JSON.parse(process.argv[2]);
const client = new Anthropic({ apiKey: "client-key", baseURL: base, maxRetries: 0 });
const request = { model: "test-alias", max_tokens: 64, messages: [{ role: "user", content: "hi" }] };

const summary = (message) => ({
  id: message.id,
  type: message.type,
  role: message.role,
  model: message.model,
  content: message.content,
  stop_reason: message.stop_reason,
  stop_sequence: message.stop_sequence,
  usage: { input: message.usage.input_tokens, output: message.usage.output_tokens },
});

const out = {};
if (cases.includes("answers")) {
  const raw = await client.messages.create({ ...request, stream: true });
  const events = [];
  for await (const event of raw) events.push(event);
  const streamed = await client.messages.stream(request).finalMessage();
  const whole = await client.messages.create(request);
  out.raw = {
    types: events.map((e) => e.type),
    text: events
      .filter((e) => e.type === "content_block_delta" && e.delta.type === "text_delta")
      .map((e) => e.delta.text)
      .join(""),
  };
  out.streamed = summary(streamed);
  out.whole = summary(whole);
}
if (cases.includes("error")) {
  for (const stream of [false, true]) {
    const key = stream ? "stream_error" : "error";
    try {
      if (stream) {
        await client.messages.stream(request).finalMessage();
      } else {
        await client.messages.create(request);
      }
      out[key] = { accepted: true };
    } catch (error) {
      out[key] = { status: error.status ?? null, body: error.error ?? null };
    }
  }
}
console.log(JSON.stringify(out));
