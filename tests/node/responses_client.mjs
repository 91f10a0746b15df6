// Reads the gateway's Responses streams with the official OpenAI SDK: every stream must be
// accepted event by event, and the SDK's own accumulation must end on the same response object
// as the gateway's non-streamed body. Input (argv[2]): JSON
// {"base": url, "cases": [{"name": text, "expected": object|null, "error": text?}]}.
// Output: one JSON array of {"name", "ok", "problems": [...], "accumulated": the number of
// content parts whose SDK-accumulated text was compared}.
import OpenAI from "openai";
import { isDeepStrictEqual, inspect } from "node:util";

const { base, cases } = JSON.parse(process.argv[2]);

function describe(value) {
  return inspect(value, { depth: 10, breakLength: Infinity });
}

// The SDK adds convenience members of its own (such as output_text) to the objects it hands
// out; only the members the gateway sent are compared.
function sent(value, shape) {
  if (Array.isArray(shape)) return Array.isArray(value) ? value.map((v, i) => sent(v, shape[i])) : value;
  if (shape && typeof shape === "object" && value && typeof value === "object") {
    const out = {};
    for (const key of Object.keys(shape)) out[key] = sent(value[key], shape[key]);
    return out;
  }
  return value;
}

// The deltas whose SDK events carry the SDK's own accumulated text, and where that text must
// stand in the collected body.
const ACCUMULATED = {
  "response.output_text.delta": (body, e) => body.output[e.output_index]?.content?.[e.content_index]?.text,
  "response.refusal.delta": (body, e) => body.output[e.output_index]?.content?.[e.content_index]?.refusal,
  "response.function_call_arguments.delta": (body, e) => body.output[e.output_index]?.arguments,
};

async function responsesCase(c) {
  const client = new OpenAI({ apiKey: "test-key", baseURL: `${base}/responses/${c.name}/v1`, maxRetries: 0 });
  const request = { model: "gpt-test", input: "hi" };
  const problems = [];

  // Raw events, as the SDK parses them.
  const raw = await client.responses.create({ ...request, stream: true });
  const events = [];
  for await (const event of raw) {
    if (event.sequence_number !== events.length) problems.push(`sequence ${event.sequence_number} at ${events.length}`);
    events.push(event);
  }
  const types = events.map((e) => e.type);
  if (types[0] !== "response.created" || types[1] !== "response.in_progress") problems.push(`opening ${types}`);
  const last = events.at(-1);

  // The SDK's own accumulation of the stream.
  const runner = client.responses.stream(request);
  const snapshots = new Map();
  for (const type of Object.keys(ACCUMULATED)) {
    runner.on(type, (e) => {
      if (e.snapshot !== undefined) snapshots.set(`${type}/${e.output_index}/${e.content_index}`, [type, e]);
    });
  }
  let streamed;
  let failure;
  try {
    streamed = await runner.finalResponse();
  } catch (error) {
    failure = error;
  }

  if (c.error) {
    if (last.type !== "response.failed") problems.push(`terminal ${last.type}`);
    else if (last.response.error?.message !== c.error) problems.push(`error ${describe(last.response.error)}`);
    if (failure && !String(failure.message).includes(c.error)) problems.push(`unexpected error: ${failure.message}`);
    return problems;
  }
  if (failure) throw failure;

  if (!isDeepStrictEqual(sent(last.response, c.expected), c.expected)) {
    problems.push(`${last.type} ${describe(last.response)} != fixture body ${describe(c.expected)}`);
  }
  // The SDK takes the completed event's object as its final response.
  if (last.type === "response.completed" && !isDeepStrictEqual(sent(streamed, c.expected), c.expected)) {
    problems.push(`stream ${describe(sent(streamed, c.expected))} != fixture body ${describe(c.expected)}`);
  }
  for (const [type, e] of snapshots.values()) {
    const expected = ACCUMULATED[type](c.expected, e);
    if (e.snapshot !== expected) problems.push(`${type} at ${e.output_index}: ${describe(e.snapshot)} != ${describe(expected)}`);
  }
  const whole = await client.responses.create(request);
  if (!isDeepStrictEqual(sent(whole, c.expected), c.expected)) {
    problems.push(`body ${describe(sent(whole, c.expected))} != fixture body ${describe(c.expected)}`);
  }
  return { problems, accumulated: snapshots.size };
}

const results = [];
for (const c of cases) {
  let problems;
  let accumulated = 0;
  try {
    const outcome = await responsesCase(c);
    if (Array.isArray(outcome)) {
      problems = outcome;
    } else {
      ({ problems, accumulated } = outcome);
    }
  } catch (error) {
    problems = [`client error: ${error && error.stack ? error.stack : error}`];
  }
  results.push({ name: c.name, ok: problems.length === 0, problems, accumulated });
}
process.stdout.write(JSON.stringify(results));
