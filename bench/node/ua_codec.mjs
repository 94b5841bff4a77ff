// node-opcua side of bench_ua_codec: encode and decode of the same
// ReadResponse (10,000 data values: Double value, status, source and server
// timestamps) with node-opcua's own codec. Prints one result line that
// bench_ua_codec reads.
import { BinaryStream } from "node-opcua-binary-stream";
import { DataValue } from "node-opcua-data-value";
import { StatusCodes } from "node-opcua-status-code";
import { ReadResponse } from "node-opcua-types";
import { DataType, Variant } from "node-opcua-variant";

const kValues = 10000;
const now = new Date();
const results = [];
for (let i = 0; i < kValues; ++i) {
  results.push(new DataValue({
    value: new Variant({ dataType: DataType.Double, value: i * 0.5 }),
    statusCode: StatusCodes.UncertainLastUsableValue,
    sourceTimestamp: new Date(now.getTime() - i),
    serverTimestamp: now,
  }));
}
const response = new ReadResponse({ responseHeader: { timestamp: now, requestHandle: 1 }, results });
const size = response.binaryStoreSize();

function measure(fn) {
  for (let i = 0; i < 20; ++i) fn();  // warm-up
  let iterations = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 2_000_000_000n) {
    fn();
    ++iterations;
    elapsed = process.hrtime.bigint() - start;
  }
  return (iterations * size) / (Number(elapsed) / 1e9);
}

let encoded;
const encodeRate = measure(() => {
  const stream = new BinaryStream(size);
  response.encode(stream);
  encoded = stream.buffer;
});
const decodeRate = measure(() => {
  const back = new ReadResponse();
  back.decode(new BinaryStream(encoded));
  if (back.results.length !== kValues) throw new Error("decode failed");
});
console.log(`node-opcua message ${size} bytes`);
console.log(`node-opcua encode_bytes_per_second=${encodeRate} decode_bytes_per_second=${decodeRate}`);
