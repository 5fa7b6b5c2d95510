// Drives the official JavaScript hub client against the project's test hub server and prints one JSON
// line per observation on standard output. The C++ test that starts it compares these lines, and what
// the server received, with what the protocol requires.
import * as signalR from "@microsoft/signalr";

const url = process.argv[2];
const report = (what, value) => console.log(JSON.stringify({ what, value }));
const guard = setTimeout(() => {
  report("timeout", true);
  process.exit(2);
}, 30000);

const waitFor = async (condition) => {
  while (!condition()) await new Promise((resolve) => setTimeout(resolve, 5));
};

const connection = new signalR.HubConnectionBuilder()
  .withUrl(url, { accessTokenFactory: () => "contract-token" })
  .withAutomaticReconnect([0, 0, 0])
  .configureLogging(signalR.LogLevel.None)
  .build();

let computeCalls = 0;
connection.on("Compute", (a, b) => {
  computeCalls += 1;
  return a * b;
});
const reconnected = new Promise((resolve) => connection.onreconnected((id) => resolve(id)));
const closed = new Promise((resolve) => connection.onclose((error) => resolve(error ? error.message : null)));

try {
  await connection.start();
  report("connectionId", connection.connectionId);
  report("add", await connection.invoke("Add", 40, 2));
  try {
    await connection.invoke("Fail");
    report("fail", null);
  } catch (error) {
    report("fail", error.message);
  }
  await connection.send("Notify", "hi");
  await connection.invoke("RequestClientResult");
  await waitFor(() => computeCalls === 1);
  await connection.invoke("RequestClose", true);
  report("reconnected", await reconnected);
  report("addAgain", await connection.invoke("Add", 1, 2));
  await connection.invoke("RequestClose", false, "bye");
  report("closed", await closed);
  clearTimeout(guard);
  process.exit(0);
} catch (error) {
  report("error", String(error && error.message ? error.message : error));
  process.exit(1);
}
