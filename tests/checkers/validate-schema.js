#!/usr/bin/env node
// Checks JSON files against a JSON Schema (draft 2020-12) with Ajv and
// prints one line per file: "valid FILE" or "invalid FILE: what". Exit
// status 0 when it could judge every file, 2 when it cannot run.
'use strict';
const fs = require('fs');
const path = require('path');

let Ajv;
try {
    Ajv = require(path.join(__dirname, 'node_modules', 'ajv', 'dist', '2020'));
} catch (e) {
    console.error('ajv is not installed beside this script (tests/checkers/install): ' + e.message);
    process.exit(2);
}
const [schemaFile, ...files] = process.argv.slice(2);
if (!schemaFile || files.length === 0) {
    console.error('usage: validate-schema.js SCHEMA FILE...');
    process.exit(2);
}
let validate;
try {
    const ajv = new Ajv({ allErrors: false, strict: false });
    validate = ajv.compile(JSON.parse(fs.readFileSync(schemaFile, 'utf8')));
} catch (e) {
    console.error(schemaFile + ': ' + e.message);
    process.exit(2);
}
for (const file of files) {
    let data;
    try {
        data = JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch (e) {
        console.log('invalid ' + file + ': not JSON: ' + e.message);
        continue;
    }
    if (validate(data)) {
        console.log('valid ' + file);
    } else {
        const e = validate.errors[0];
        console.log('invalid ' + file + ': ' + e.instancePath + ' ' + e.message);
    }
}
