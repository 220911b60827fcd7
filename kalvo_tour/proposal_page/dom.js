// Reaching the page's elements: by id, and the one element maker every module uses.

export const $ = (id) => document.getElementById(id);

/**
 * Makes a `tag` element. `attrs`: "class", "text" (the text content), "dataset" (merged into
 * the data attributes), "on…" (an event listener), anything else an attribute (true gives an
 * empty attribute; null, undefined and false leave it out). Children are nodes or texts; null,
 * undefined and false are skipped, arrays flattened.
 */
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}
