// Checks a WebVTT file with the W3C validator's parser (npm webvtt-parser) and prints what it
// found as JSON: {"errors": [{message, line, col}], "cues": [{id, start, end, text}]}.
// Usage: node validate_vtt.js FILE.vtt   (NODE_PATH names the folder holding webvtt-parser)
const fs = require('fs');
const { WebVTTParser } = require('webvtt-parser');

const text = fs.readFileSync(process.argv[2], 'utf8');
const tree = new WebVTTParser().parse(text, 'metadata');
process.stdout.write(JSON.stringify({
  errors: tree.errors,
  cues: tree.cues.map((cue) => ({ id: cue.id, start: cue.startTime, end: cue.endTime, text: cue.text })),
}));
