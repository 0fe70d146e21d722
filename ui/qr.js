// A QR code as a picture, drawn by the packaged qrcode-generator library (Debian's
// node-qrcode-generator, copied beside the pages by the build as vendor/qrcode-generator.js). The
// library is a classic script that defines the global `qrcode`; it is loaded once, on first use.
let loading = null;

function library() {
  if (typeof window.qrcode === "function") return Promise.resolve(window.qrcode);
  if (!loading) {
    loading = new Promise((resolve) => {
      const script = document.createElement("script");
      script.src = new URL("./vendor/qrcode-generator.js", import.meta.url).href;
      script.onload = () => resolve(typeof window.qrcode === "function" ? window.qrcode : null);
      script.onerror = () => {
        loading = null;
        resolve(null);
      };
      document.head.append(script);
    });
  }
  return loading;
}

// The library's byte mode takes one character per byte: the text goes in as its UTF-8 bytes.
function utf8Binary(text) {
  return Array.from(new TextEncoder().encode(text), (b) => String.fromCharCode(b)).join("");
}

// A data URL of the code's picture for the text, or "" when the library is missing or the text
// does not fit in a QR code.
export async function qrPicture(text, cellSize = 5) {
  const make = await library();
  if (!make || !text) return "";
  try {
    const code = make(0, "M");
    code.addData(utf8Binary(String(text)), "Byte");
    code.make();
    return code.createDataURL(cellSize, cellSize * 4);
  } catch (_) {
    return "";
  }
}
