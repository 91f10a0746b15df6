// The official OpenAI SDK for Node.js as a client of the gateway's Responses route: the raw
// events of a stream, the SDK's own accumulation of a stream, and a non-streamed answer.
// Input (argv[2]): JSON {"base": url}. Output: one JSON object describing what the SDK made of
// each answer.
import OpenAI from "openai";

const { base } = JSON.parse(process.argv[2]);
const client = new OpenAI({ apiKey: "client-key", baseURL: `${base}/v1`, maxRetries: 0 });
const request = { model: "test-alias", input: "hi" };
const usage = (u) => (u ? { input: u.input_tokens, output: u.output_tokens, total: u.total_tokens } : null);
// The text of the message items, read from the output itself (the SDK's own output_text is
// added only to some of the objects it hands out).
const outputText = (response) =>
  (response.output ?? [])
    .flatMap((item) => item.content ?? [])
    .filter((part) => part.type === "output_text")
    .map((part) => part.text)
    .join("");
const summary = (response) => ({
  id: response.id,
  object: response.object,
  model: response.model,
  status: response.status,
  text: outputText(response),
  usage: usage(response.usage),
});

const raw = await client.responses.create({ ...request, stream: true });
const events = [];
for await (const event of raw) events.push(event);

const runner = client.responses.stream(request);
let deltas = "";
runner.on("response.output_text.delta", (event) => {
  deltas += event.delta;
});
const streamed = await runner.finalResponse();
const whole = await client.responses.create(request);

console.log(
  JSON.stringify({
    raw: {
      types: events.map((e) => e.type),
      sequence: events.map((e) => e.sequence_number),
      text: events
        .filter((e) => e.type === "response.output_text.delta")
        .map((e) => e.delta)
        .join(""),
      last: summary(events.at(-1).response),
    },
    streamed: { ...summary(streamed), deltas },
    whole: summary(whole),
  }),
);
