// @vitest-environment node
import { describe, expect, it } from "vitest";
import { missingDependency } from "./dependencyMissing";

describe("missingDependency", () => {
  const record = { dep_id: "soffice", dep_label: "LibreOffice", purpose: "PPTX → PDF", install_via: "sudo apt install libreoffice-impress", brew_present: false };

  it("reads the feature's error and its event alike", () => {
    const expected = { dep_id: "soffice", dep_label: "LibreOffice", purpose: "PPTX → PDF", install_via: "sudo apt install libreoffice-impress", brew_present: false };
    expect(missingDependency(`DEPENDENCY_MISSING:${JSON.stringify(record)}`)).toEqual(expected);
    expect(missingDependency(`command failed: DEPENDENCY_MISSING:${JSON.stringify(record)}`)).toEqual(expected);
    expect(missingDependency(record)).toEqual(expected);
  });

  it.each([
    [true, true],
    [false, false],
    ["yes", false],
    [undefined, false],
  ])("reads brew_present %j as %j", (value, expected) => {
    expect(missingDependency({ ...record, brew_present: value })?.brew_present).toBe(expected);
  });

  it.each([["LibreOffice crashed"], ["DEPENDENCY_MISSING:{not json"], [{}], [null]])("is not %j", (value) => {
    expect(missingDependency(value)).toBeUndefined();
  });
});
