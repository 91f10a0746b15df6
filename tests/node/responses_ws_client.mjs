// The official OpenAI SDK for Node.js as a client of the gateway's Responses WebSocket mode: two
// "response.create" requests in turn on one connection, each read to its terminal event.
// Input (argv[2]): JSON {"base": url}. Output: one JSON object with the event types and the text
// of each answer, and any error the SDK reported.
import OpenAI from "openai";
import { ResponsesWS } from "openai/resources/responses/ws";

const { base } = JSON.parse(process.argv[2]);
const client = new OpenAI({ apiKey: "client-key", baseURL: `${base}/v1`, maxRetries: 0 });
const socket = new ResponsesWS(client);
await new Promise((resolve, reject) => {
  socket.socket.once("open", resolve);
  socket.socket.once("error", reject);
});

const TERMINAL = new Set(["response.completed", "response.failed", "response.incomplete", "error"]);
const errors = [];
let current = null;
socket.on("event", (event) => {
  if (!current) return;
  current.events.push(event);
  if (TERMINAL.has(event.type)) {
    const done = current;
    current = null;
    done.resolve(done.events);
  }
});
socket.on("error", (error) => errors.push(String(error?.message ?? error)));

const run = (input) =>
  new Promise((resolve) => {
    current = { events: [], resolve };
    socket.send({ type: "response.create", model: "test-alias", input });
  });
const summary = (events) => ({
  types: events.map((e) => e.type),
  text: events
    .filter((e) => e.type === "response.output_text.delta")
    .map((e) => e.delta)
    .join(""),
  status: events.at(-1)?.response?.status ?? null,
});

const first = summary(await run("hi"));
const second = summary(await run("again"));
socket.close({ code: 1000, reason: "done" });
console.log(JSON.stringify({ first, second, errors }));
