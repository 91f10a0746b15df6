// The official OpenAI SDK for Node.js as a client of the gateway's single-answer routes:
// images.generate, and embeddings.create both in the SDK's default form (it asks for Base64
// vectors and decodes them) and asking for floats. Input (argv[2]): JSON {"base": url}. Output:
// one JSON object describing what the SDK made of each answer.
import OpenAI from "openai";

const { base } = JSON.parse(process.argv[2]);
const client = new OpenAI({ apiKey: "client-key", baseURL: `${base}/v1`, maxRetries: 0 });

const images = await client.images.generate({ model: "image-alias", prompt: "a lighthouse", n: 2, size: "256x256" });
const embeddings = await client.embeddings.create({ model: "embed-alias", input: ["a", "b"] });
const floats = await client.embeddings.create({ model: "embed-alias", input: ["a"], encoding_format: "float" });

console.log(
  JSON.stringify({
    images: {
      created: images.created,
      count: images.data.length,
      b64_json: images.data[0].b64_json,
      revised_prompt: images.data[0].revised_prompt,
      size: images.size,
      usage: { input_tokens: images.usage.input_tokens, output_tokens: images.usage.output_tokens },
    },
    embeddings: {
      object: embeddings.object,
      model: embeddings.model,
      vectors: embeddings.data.map((d) => Array.from(d.embedding)),
      usage: embeddings.usage,
    },
    floats: floats.data.map((d) => d.embedding),
  }),
);
