// Reads the gateway's encoded answers with the official SDKs: every stream must be accepted and
// accumulate to the same message as the non-streamed body. Input (argv[2]): JSON
// {"base": url, "cases": [{"api": "openai"|"anthropic", "name": text, "error": text?}]}.
// Output: one JSON array of {"api", "name", "ok", "problems": [...]}.
import Anthropic from "@anthropic-ai/sdk";
import OpenAI from "openai";
import { isDeepStrictEqual, inspect } from "node:util";

const { base, cases } = JSON.parse(process.argv[2]);

function compare(problems, label, streamed, whole) {
  if (!isDeepStrictEqual(streamed, whole)) {
    problems.push(`${label}: stream ${inspect(streamed, { depth: 8 })} != body ${inspect(whole, { depth: 8 })}`);
  }
}

async function openaiCase(c) {
  const client = new OpenAI({ apiKey: "test-key", baseURL: `${base}/openai/${c.name}/v1`, maxRetries: 0 });
  const request = { model: "gpt-test", messages: [{ role: "user", content: "hi" }] };
  const problems = [];
  if (c.error) {
    try {
      const stream = await client.chat.completions.create({ ...request, stream: true });
      for await (const _chunk of stream) {
        // drained until the error frame
      }
      problems.push("the failed stream was accepted as a success");
    } catch (error) {
      if (!String(error.message).includes(c.error)) problems.push(`unexpected error: ${error.message}`);
    }
    return problems;
  }
  // Raw chunks, as the SDK parses them.
  const raw = await client.chat.completions.create({
    ...request,
    stream: true,
    stream_options: { include_usage: true },
  });
  let chunks = 0;
  for await (const chunk of raw) {
    chunks += 1;
    if (chunk.object !== "chat.completion.chunk") problems.push(`chunk object ${chunk.object}`);
  }
  if (chunks === 0) problems.push("no chunks");
  // The SDK's own accumulation of the stream.
  const runner = client.chat.completions.stream({ ...request, stream_options: { include_usage: true } });
  const streamed = await runner.finalChatCompletion();
  const whole = await client.chat.completions.create(request);
  for (const key of ["id", "model", "created"]) compare(problems, key, streamed[key], whole[key]);
  const s = streamed.choices[0];
  const w = whole.choices[0];
  compare(problems, "finish_reason", s.finish_reason, w.finish_reason);
  compare(problems, "role", s.message.role, w.message.role);
  compare(problems, "content", s.message.content ?? null, w.message.content ?? null);
  compare(problems, "refusal", s.message.refusal ?? null, w.message.refusal ?? null);
  compare(problems, "reasoning_content", s.message.reasoning_content, w.message.reasoning_content);
  // The stream lists calls by index (start order), the body in completion order: compared by id.
  const calls = (m) =>
    (m.tool_calls ?? [])
      .map((t) => ({ id: t.id, type: t.type, name: t.function.name, arguments: t.function.arguments }))
      .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  compare(problems, "tool_calls", calls(s.message), calls(w.message));
  const counts = (u) => u && { prompt: u.prompt_tokens, completion: u.completion_tokens, total: u.total_tokens };
  if (w.usage !== undefined || whole.usage) compare(problems, "usage", counts(streamed.usage), counts(whole.usage));
  return problems;
}

async function anthropicCase(c) {
  const client = new Anthropic({ apiKey: "test-key", baseURL: `${base}/anthropic/${c.name}`, maxRetries: 0 });
  const request = { model: "claude-test", max_tokens: 64, messages: [{ role: "user", content: "hi" }] };
  const problems = [];
  if (c.error) {
    try {
      const stream = client.messages.stream(request);
      await stream.finalMessage();
      problems.push("the failed stream was accepted as a success");
    } catch (error) {
      if (!String(error.message).includes(c.error)) problems.push(`unexpected error: ${error.message}`);
    }
    return problems;
  }
  const raw = await client.messages.create({ ...request, stream: true });
  const names = [];
  for await (const event of raw) names.push(event.type);
  if (names[0] !== "message_start" || names.at(-1) !== "message_stop") problems.push(`events ${names.join(",")}`);
  const streamed = await client.messages.stream(request).finalMessage();
  const whole = await client.messages.create(request);
  for (const key of ["id", "type", "role", "model", "stop_reason", "stop_sequence"]) {
    compare(problems, key, streamed[key], whole[key]);
  }
  compare(problems, "content", streamed.content, whole.content);
  const counts = (u) => ({
    input_tokens: u.input_tokens,
    output_tokens: u.output_tokens,
    cache_creation_input_tokens: u.cache_creation_input_tokens,
    cache_read_input_tokens: u.cache_read_input_tokens,
  });
  compare(problems, "usage", counts(streamed.usage), counts(whole.usage));
  return problems;
}

const results = [];
for (const c of cases) {
  let problems;
  try {
    problems = c.api === "openai" ? await openaiCase(c) : await anthropicCase(c);
  } catch (error) {
    problems = [`client error: ${error && error.stack ? error.stack : error}`];
  }
  results.push({ api: c.api, name: c.name, ok: problems.length === 0, problems });
}
process.stdout.write(JSON.stringify(results));
