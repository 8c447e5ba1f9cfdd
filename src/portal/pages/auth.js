let lang=localStorage.getItem("dorv.lang")==="en"?"en":"tr";
const $=id=>document.getElementById(id);
const t=k=>(T[lang][k]??T.en[k]??k);
function paint(){
document.documentElement.lang=lang;
document.querySelectorAll("[data-t]").forEach(e=>{e.textContent=t(e.dataset.t)});
document.querySelectorAll("[data-lang]").forEach(b=>b.setAttribute("aria-pressed",String(b.dataset.lang===lang)));
}
document.querySelectorAll("[data-lang]").forEach(b=>b.addEventListener("click",()=>{lang=b.dataset.lang;localStorage.setItem("dorv.lang",lang);paint()}));
function fail(msg){const e=$("error");e.textContent=t(msg);e.hidden=false}
// Posts the form's password to path; on success the browser goes to "/".
async function send(path,pw){
$("error").hidden=true;
const btn=$("submit");btn.disabled=true;btn.textContent=t("busy");
try{
const r=await fetch(path,{method:"POST",headers:{"Content-Type":"application/x-www-form-urlencoded"},body:new URLSearchParams({password:pw})});
let j=null;try{j=await r.json()}catch(_){}
if(r.ok){location.replace("/");return false}
fail(j&&j.error||"HTTP "+r.status);
}catch(_){fail("net")}
finally{btn.disabled=false;btn.textContent=t("submit")}
return true;
}
paint();
