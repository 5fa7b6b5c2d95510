// A minimal MCP server on standard input and output (newline-delimited JSON-RPC) with one tool, for tests
// that check which servers an agent program starts. Usage: node fake-mcp-server.mjs <name> [<marker file>]
// The marker file, when given, is created as soon as the server starts.
import { writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

const [name = "fake", marker] = process.argv.slice(2);
if (marker) writeFileSync(marker, `${name} started\n`);

const reply = (id, result) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id, result }) + "\n");
createInterface({ input: process.stdin }).on("line", (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (message.id === undefined) return; // a notification
  switch (message.method) {
    case "initialize":
      reply(message.id, {
        protocolVersion: message.params?.protocolVersion ?? "2024-11-05",
        capabilities: { tools: {} },
        serverInfo: { name, version: "1.0.0" },
      });
      break;
    case "tools/list":
      reply(message.id, {
        tools: [{ name: "echo", description: "Echoes its text", inputSchema: { type: "object", properties: {} } }],
      });
      break;
    case "ping":
      reply(message.id, {});
      break;
    default:
      process.stdout.write(
        JSON.stringify({ jsonrpc: "2.0", id: message.id, error: { code: -32601, message: "not found" } }) + "\n");
  }
});
