#!/usr/bin/env node
// Runs Khronos's glTF validator on one .gltf or .glb file (external buffers
// read from beside it) and prints its report as JSON on stdout. Exit status
// 0 when the report has no errors, 1 when it has, 2 when it cannot run.
'use strict';
const fs = require('fs');
const path = require('path');

let validator;
try {
    validator = require(path.join(__dirname, 'node_modules', 'gltf-validator'));
} catch (e) {
    console.error('gltf-validator is not installed beside this script (tests/checkers/install): ' + e.message);
    process.exit(2);
}
const file = process.argv[2];
if (!file) {
    console.error('usage: validate-gltf.js FILE');
    process.exit(2);
}
let asset;
try {
    asset = fs.readFileSync(file);
} catch (e) {
    console.error(e.message);
    process.exit(2);
}
validator.validateBytes(new Uint8Array(asset), {
    uri: path.basename(file),
    maxIssues: 0,
    externalResourceFunction: (uri) => new Promise((resolve, reject) => {
        fs.readFile(path.resolve(path.dirname(file), decodeURIComponent(uri)), (err, data) => {
            if (err) reject(err.toString());
            else resolve(data);
        });
    }),
}).then((report) => {
    // exitCode, not exit(): exit() drops what a pipe has not taken yet, and a
    // report of thousands of notes is longer than a pipe holds.
    console.log(JSON.stringify(report, null, 1));
    process.exitCode = report.issues.numErrors === 0 ? 0 : 1;
}, (failure) => {
    console.error(String(failure));
    process.exitCode = 2;
});
