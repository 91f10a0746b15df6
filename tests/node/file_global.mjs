// The OpenAI SDK builds its uploads from a global `File`, which Node.js has from 20 on. Debian 12's
// Node.js 18 has the same class in node:buffer only: it becomes the global here, before the SDK is
// loaded. Imported first by the clients that upload; a newer Node.js keeps its own.
import { File } from "node:buffer";

globalThis.File ??= File;
