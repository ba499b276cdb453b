// The cost of a print part and its price with a markup, worked out in the
// page as the program costs an order's part when it is saved: each term
// rounded to cents on its own, the packaging of the order (euro per order)
// shared by its parts. The quick price calculator and the order form both
// use these, so that both show the same price for the same part.
(function (global) {
  "use strict";

  // Money rounded half up to cents, as the program rounds it.
  function cent(v) { return v === null || v === undefined ? null : Math.floor(v * 100 + 0.5 + 0.0000001) / 100; }

  // `part`: the figures for the whole quantity (grams, perKg, hours,
  // minutes; null where missing). `rates`: machine, buffer, labor and
  // packaging (0 where not set). `power` and `kwh`: the printer's watts and
  // the electricity price, or null. `count`: the parts of the order.
  // Null when the part has neither material, electricity nor machine cost.
  function partCosts(part, rates, power, kwh, count) {
    var grams = part.grams, perKg = part.perKg, hours = part.hours, minutes = part.minutes;
    var material = grams !== null && perKg !== null ? cent(grams / 1000 * perKg) : null;
    var electricity = hours !== null && power !== null && kwh !== null ? cent(hours * power / 1000 * kwh) : null;
    var machine = hours !== null && rates.machine > 0 ? cent(hours * rates.machine) : null;
    if (material === null && electricity === null && machine === null) return null;
    var print = cent((material || 0) + (electricity || 0) + (machine || 0));
    var buffer = rates.buffer > 0 ? cent(print * rates.buffer / 100) : null;
    var labor = minutes && rates.labor > 0 ? cent(minutes / 60 * rates.labor) : null;
    var packaging = rates.packaging > 0 ? cent(rates.packaging / Math.max(1, count)) : null;
    return {material: material, power: electricity, machine: machine, print: print, buffer: buffer, labor: labor,
            packaging: packaging, self: cent(print + (buffer || 0) + (labor || 0) + (packaging || 0))};
  }

  // The price of a self cost with a markup in percent of the cost (a margin
  // m of the price is the markup m / (100 - m) * 100): 9,45 € at a margin of
  // 40 % is 15,75 €.
  function withMarkup(self, markupPercent) {
    return self === null || self === undefined ? null : cent(self * (1 + (markupPercent || 0) / 100));
  }

  global.NorvelkaKosten = {cent: cent, partCosts: partCosts, withMarkup: withMarkup};
})(window);
