#!/usr/bin/env node
// Generates opcua/src/ns0/ns0_table.cpp, the compact table of the standard
// OPC UA address space (namespace 0), from the OPC Foundation's
// Opc.Ua.NodeSet2.xml (OPC Foundation MIT License 1.00). The XML comes from
// the published npm package node-opcua-nodesets; gen_ns0.sh fetches it into a
// temporary folder, so the build itself needs no npm.
//
// Usage: node gen_ns0.js <Opc.Ua.NodeSet2.xml> <out.cpp> [<earlier Opc.Ua.NodeSet2.xml>]
//
// The NodeSets published since 1.05.03 carry no MinimumSamplingInterval at
// all, where the earlier ones gave 1000 ms for the Server object's slowly
// changing variables (ServerArray, NamespaceArray, ServerStatus and its build
// information, ServiceLevel, ...). With an earlier NodeSet as the third
// argument, a variable that the first leaves without one takes the earlier
// NodeSet's value.
'use strict';
const fs = require('fs');

const [xmlPath, outPath, earlierPath] = process.argv.slice(2);
if (!xmlPath || !outPath) {
  console.error('usage: gen_ns0.js <Opc.Ua.NodeSet2.xml> <out.cpp> [<earlier Opc.Ua.NodeSet2.xml>]');
  process.exit(2);
}
const xml = fs.readFileSync(xmlPath, 'utf8');

// Node id (number) to MinimumSamplingInterval in the earlier NodeSet.
const earlierSampling = new Map();
if (earlierPath) {
  const earlier = fs.readFileSync(earlierPath, 'utf8');
  for (const m of earlier.matchAll(/<UAVariable\s[^>]*?NodeId="i=(\d+)"[^>]*?MinimumSamplingInterval="([^"]+)"/g)) {
    earlierSampling.set(Number(m[1]), Number(m[2]));
  }
}

const unescape = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
  .replace(/&apos;/g, "'").replace(/&#x([0-9a-fA-F]+);/g, (_, h) => String.fromCodePoint(parseInt(h, 16)))
  .replace(/&#(\d+);/g, (_, d) => String.fromCodePoint(parseInt(d, 10))).replace(/&amp;/g, '&');
const attrs = (tag) => {
  const out = {};
  for (const m of tag.matchAll(/(\w+)="([^"]*)"/g)) out[m[1]] = unescape(m[2]);
  return out;
};

const aliases = {};
for (const m of xml.matchAll(/<Alias Alias="([^"]+)">([^<]+)<\/Alias>/g)) aliases[m[1]] = m[2].trim();
const numericId = (text) => {
  const t = aliases[text] || text;
  const m = /^i=(\d+)$/.exec(t.trim());
  if (!m) throw new Error(`not a namespace-0 numeric id: ${text}`);
  return Number(m[1]);
};

const classes = { UAObject: 1, UAVariable: 2, UAMethod: 4, UAObjectType: 8, UAVariableType: 16,
  UAReferenceType: 32, UADataType: 64, UAView: 128 };

const nodes = [];
const refs = [];
const seenRef = new Set();
const values = [];

const textOf = (block, tag) => {
  const m = new RegExp(`<${tag}(?:\\s[^>]*)?>([\\s\\S]*?)</${tag}>`).exec(block);
  return m ? unescape(m[1].trim()) : null;
};

const nodeRe = /<(UA(?:Object|Variable|Method|ObjectType|VariableType|ReferenceType|DataType|View))(\s[^>]*?)(\/>|>([\s\S]*?)<\/\1>)/g;
for (const m of xml.matchAll(nodeRe)) {
  const cls = classes[m[1]];
  const a = attrs(m[2]);
  const body = m[4] || '';
  const id = numericId(a.NodeId);
  const browse = a.BrowseName.replace(/^0:/, '');
  // The node's own attributes come before its references and value (whose
  // structures may hold fields of the same names).
  const head = body.split(/<References>|<Value>/)[0];
  const display = textOf(head, 'DisplayName');
  const description = textOf(head, 'Description');
  const inverse = m[1] === 'UAReferenceType' ? textOf(body, 'InverseName') : null;
  let flags = 0;
  if (a.IsAbstract === 'true') flags |= 1;
  if (a.Symmetric === 'true') flags |= 2;
  if (a.EventNotifier) flags |= 4 * (Number(a.EventNotifier) & 1);
  const node = {
    id, cls, flags, browse,
    display: display === browse ? null : display,
    description,
    inverse,
    dataType: a.DataType ? numericId(a.DataType) : 0,
    valueRank: a.ValueRank !== undefined ? Number(a.ValueRank) : -1,
    accessLevel: a.AccessLevel !== undefined ? Number(a.AccessLevel) : 1,
    // The NodeSet's default for an absent MinimumSamplingInterval is 0.
    minSampling: a.MinimumSamplingInterval !== undefined ? Number(a.MinimumSamplingInterval)
      : (cls === classes.UAVariable && earlierSampling.get(id)) || 0,
    arrayDimensions: a.ArrayDimensions !== undefined ? a.ArrayDimensions.split(',').map((d) => Number(d.trim())).join(',') : null,
  };
  if (!Number.isFinite(node.minSampling)) throw new Error(`bad MinimumSamplingInterval on ${a.NodeId}`);
  nodes.push(node);
  const refBlock = /<References>([\s\S]*?)<\/References>/.exec(body);
  if (refBlock) {
    for (const r of refBlock[1].matchAll(/<Reference(\s[^>]*)>([^<]+)<\/Reference>/g)) {
      const ra = attrs(r[1]);
      const type = numericId(ra.ReferenceType);
      const target = numericId(r[2]);
      const forward = ra.IsForward !== 'false';
      const [s, t] = forward ? [id, target] : [target, id];
      const key = `${s}/${type}/${t}`;
      if (!seenRef.has(key)) {
        seenRef.add(key);
        refs.push([s, type, t]);
      }
    }
  }
  const valueBlock = /<Value>([\s\S]*)<\/Value>\s*$/.exec(body.replace(/<RolePermissions>[\s\S]*?<\/RolePermissions>/, ''));
  if (valueBlock) {
    const v = parseValue(valueBlock[1]);
    if (v) values.push([id, v[0], v[1]]);
  }
}

// Values as a kind letter and a text; list elements are separated by \x1e and
// the fields of a structure by \x1f.
function parseValue(block) {
  const m = /<(?:\w+:)?(\w+)[^>]*?(?:\/>|>([\s\S]*?)<\/(?:\w+:)?\1>)/.exec(block);
  if (!m) return null;
  const kind = m[1];
  const inner = m[2] || '';
  const items = (tag) => [...inner.matchAll(new RegExp(`<${tag}>([\\s\\S]*?)</${tag}>`, 'g'))].map((x) => x[1]);
  const lt = (s) => (s === null ? '' : (textOf(s, 'Text') || ''));
  switch (kind) {
    case 'Boolean': return ['b', inner.trim()];
    case 'Int32': return ['i', inner.trim()];
    case 'UInt32': return ['u', inner.trim()];
    case 'String': return ['s', unescape(inner.trim())];
    case 'DateTime': return ['d', inner.trim()];
    case 'LocalizedText': return ['t', lt(inner)];
    case 'ListOfInt32': return ['I', items('Int32').map((x) => x.trim()).join('\x1e')];
    case 'ListOfString': return ['S', items('String').map((x) => unescape(x.trim())).join('\x1e')];
    case 'ListOfLocalizedText': return ['T', items('LocalizedText').map(lt).join('\x1e')];
    case 'ListOfExtensionObject': {
      const out = [];
      let k = null;
      for (const eo of items('ExtensionObject')) {
        const arg = textOf(eo, 'Argument');
        const ev = textOf(eo, 'EnumValueType');
        if (arg !== null) {
          k = 'A';
          const dt = textOf(textOf(arg, 'DataType') || '', 'Identifier') || 'i=0';
          out.push([textOf(arg, 'Name') || '', numericId(dt), textOf(arg, 'ValueRank') || '-1',
            (textOf(arg, 'ArrayDimensions') || '').replace(/<[^>]*>/g, ' ').trim().split(/\s+/).filter(Boolean).join(','),
            lt(textOf(arg, 'Description'))].join('\x1f'));
        } else if (ev !== null) {
          k = 'E';
          out.push([textOf(ev, 'Value') || '0', lt(textOf(ev, 'DisplayName')), lt(textOf(ev, 'Description'))].join('\x1f'));
        } else {
          return null;
        }
      }
      return k ? [k, out.join('\x1e')] : null;
    }
    default: return null;
  }
}

const cstr = (s) => {
  if (s === null || s === undefined) return 'nullptr';
  let out = '"';
  for (const ch of Buffer.from(s, 'utf8')) {
    if (ch === 0x22) out += '\\"';
    else if (ch === 0x5c) out += '\\\\';
    else if (ch >= 0x20 && ch < 0x7f) out += String.fromCharCode(ch);
    else out += `\\${ch.toString(8).padStart(3, '0')}`;
  }
  // An octal escape followed by a digit would swallow it: split the literal.
  return out.replace(/(\\[0-7]{3})(?=[0-7])/g, '$1""') + '"';
};

nodes.sort((x, y) => x.id - y.id);
const lines = [];
lines.push('// Generated by opcua/tools/gen_ns0.js from the OPC Foundation\'s Opc.Ua.NodeSet2.xml');
lines.push('// (OPC Foundation MIT License 1.00). Do not edit; run opcua/tools/gen_ns0.sh.');
lines.push('// clang-format off');
lines.push('#include "ns0/ns0_table.h"');
lines.push('');
lines.push('namespace opcua::ns0 {');
lines.push('');
lines.push('// id, class, flags, value rank, access level, data type, minimum sampling interval, browse');
lines.push('// name, display name (null: the browse name), description, inverse name');
lines.push('const NodeRow kNodes[] = {');
for (const n of nodes) {
  lines.push(`{${n.id},${n.cls},${n.flags},${n.valueRank},${n.accessLevel},${n.dataType},${n.minSampling},` +
    `${cstr(n.browse)},${cstr(n.display)},${cstr(n.description)},${cstr(n.inverse)}},`);
}
lines.push('};');
lines.push(`const std::size_t kNodeCount = ${nodes.length};`);
lines.push('');
lines.push('// source, reference type, target (each reference once, in its forward direction)');
lines.push('const RefRow kRefs[] = {');
let row = [];
for (const r of refs) {
  row.push(`{${r[0]},${r[1]},${r[2]}}`);
  if (row.length === 8) { lines.push(row.join(',') + ','); row = []; }
}
if (row.length) lines.push(row.join(',') + ',');
lines.push('};');
lines.push(`const std::size_t kRefCount = ${refs.length};`);
lines.push('');
const dims = nodes.filter((n) => n.arrayDimensions !== null);
lines.push('// node, array dimensions (see DimensionsRow)');
lines.push('const DimensionsRow kDimensions[] = {');
for (const n of dims) lines.push(`{${n.id},${cstr(n.arrayDimensions)}},`);
lines.push('};');
lines.push(`const std::size_t kDimensionsCount = ${dims.length};`);
lines.push('');
lines.push('// node, kind, text (see ValueRow)');
lines.push('const ValueRow kValues[] = {');
for (const v of values) lines.push(`{${v[0]},'${v[1]}',${cstr(v[2])}},`);
lines.push('};');
lines.push(`const std::size_t kValueCount = ${values.length};`);
lines.push('');
lines.push('}  // namespace opcua::ns0');
fs.writeFileSync(outPath, lines.join('\n') + '\n');
console.log(`${nodes.length} nodes, ${refs.length} references, ${dims.length} array dimensions, ` +
  `${values.length} values -> ${outPath}`);
