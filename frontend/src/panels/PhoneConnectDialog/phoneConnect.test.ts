import { afterEach, describe, expect, it } from "vitest";
import { translations } from "../../base/i18n";
import { settle } from "../../base/textsTesting";
import { mountPhoneConnect, type PairedEvent, type PhoneConnectCommands } from "./index";

// The phone-connect dialog against a native side kept by the test.

function fakeNative(channel = { up: true, addr: "100.64.0.1:8788" as string | null }) {
  let codes = 0;
  const state = { calls: [] as string[], fail: new Map<string, string>(), paired: undefined as ((e: PairedEvent) => void) | undefined };
  const answer = <T>(cmd: string, value: () => T): Promise<T> => {
    state.calls.push(cmd);
    const error = state.fail.get(cmd);
    return error ? Promise.reject(new Error(error)) : Promise.resolve(value());
  };
  const commands: PhoneConnectCommands = {
    status: () => answer("status", () => ({ up: channel.up, ip: channel.up ? "100.64.0.1" : null })),
    addr: () => answer("addr", () => channel.addr),
    open: () => answer("open", () => `code-${++codes}`),
    close: () => answer("close", () => null),
    onPaired: (handler) => {
      state.paired = handler;
      return () => (state.paired = undefined);
    },
  };
  return { state, commands };
}

let destroy: (() => void) | undefined;
afterEach(async () => {
  destroy?.();
  destroy = undefined;
  document.body.replaceChildren();
  await translations.use("en");
});

async function mounted(native: ReturnType<typeof fakeNative>) {
  const parent = document.createElement("div");
  document.body.append(parent);
  const instance = mountPhoneConnect(parent, native.commands);
  destroy = () => instance.destroy();
  await instance.ready;
  await settle();
  return { parent, instance };
}

describe("Connect a Phone", () => {
  it("asks the tailnet, then the address, then opens a code, and shows both as text", async () => {
    const native = fakeNative();
    const { parent } = await mounted(native);
    expect(native.state.calls).toEqual(["status", "addr", "open"]);
    expect(parent.querySelector(".phone-connect-addr")!.textContent).toBe("100.64.0.1:8788");
    expect(parent.querySelector(".phone-connect-code")!.textContent).toBe("code-1");
    expect(parent.textContent).toContain("10 minutes");
    parent.querySelector<HTMLButtonElement>("#phone-connect-new")!.click();
    await settle();
    expect(parent.querySelector(".phone-connect-code")!.textContent).toBe("code-2");
  });

  it("opens no pairing window without a tailnet address or a bound service", async () => {
    for (const channel of [{ up: false, addr: null }, { up: true, addr: null }]) {
      const native = fakeNative(channel);
      const { parent, instance } = await mounted(native);
      expect(native.state.calls).not.toContain("open");
      expect(parent.querySelector<HTMLElement>(".phone-connect-details")!.hidden).toBe(true);
      instance.destroy();
      destroy = undefined;
      document.body.replaceChildren();
    }
  });

  it("says which device paired, as text", async () => {
    const native = fakeNative();
    const { parent } = await mounted(native);
    native.state.paired!({ deviceId: "d1", name: "<i>Ana's phone</i>", platform: "ios" });
    await settle();
    const line = parent.querySelector(".phone-connect-paired")!;
    expect(line.textContent).toBe("Paired: <i>Ana's phone</i> (ios)");
    expect(line.querySelector("i")).toBeNull();
  });

  it("shows a failing command's text and closes the window when it closes", async () => {
    const native = fakeNative();
    native.state.fail.set("open", "could not generate a pairing code");
    const { parent, instance } = await mounted(native);
    expect(parent.querySelector(".phone-connect-error")!.textContent).toBe("could not generate a pairing code");
    instance.destroy();
    destroy = undefined;
    await settle();
    expect(native.state.calls.at(-1)).toBe("close");
    expect(native.state.paired).toBeUndefined();
  });
});
